// The sockets of the module's libcurl transfers. Each connection's socket is
// made close-on-exec as it is made, so no process the module or the program
// starts inherits it, and it is shut down before it is closed, so the peer
// sees the connection end at once even while a forked child still holds a
// copy of it. libcurl also makes sockets of its own (a socket pair that wakes
// a multi handle) without close-on-exec; `OwnSockets` marks those.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>

namespace react::llm::sockets {

// The connections' sockets made for one multi handle's transfers and not yet
// closed; used only on the thread that drives that multi handle, where
// libcurl opens and closes them.
class Opened {
 public:
  // Has the kernel acknowledge what arrives on `fd` as soon as it is read,
  // when `fd` is one of these sockets (a descriptor the module did not open
  // is left alone). A peer that sends its reply in several small writes with
  // Nagle's algorithm on holds each write until the one before is
  // acknowledged; on a kept connection, which the kernel takes for an
  // exchange of requests and replies, the acknowledgement would otherwise
  // wait for the delayed-ACK timer (40 ms or more) after each write. The
  // kernel falls back to delaying once this socket sends again, so it is
  // done each time the socket is readable, before the reading.
  void ack_promptly(int fd) const;
  // How many are open.
  std::size_t count() const { return fds_.size(); }

 private:
  friend curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr*);
  friend int close_socket(void*, curl_socket_t);
  std::unordered_set<int> fds_;
};

// Opens every connection of `easy` through the close-on-exec socket and the
// shutting close, noting it in `opened` while open. Set again after
// curl_easy_reset.
void install(CURL* easy, Opened& opened);

// Every socket of the process, by inode, when made; `mark_new` marks
// close-on-exec the local stream sockets that did not exist then and are not
// close-on-exec now: the multi handle's wake-up pair, which libcurl makes
// without the flag. A socket that existed before, whatever the program does
// to its flag meanwhile, is left alone.
class OwnSockets {
 public:
  OwnSockets();
  void mark_new() const;

 private:
  std::vector<ino_t> before_;
};

}  // namespace react::llm::sockets
