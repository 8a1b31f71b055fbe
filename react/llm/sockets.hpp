// The sockets of the module's libcurl transfers. Each connection's socket is
// made close-on-exec as it is made, so no process the module or the program
// starts inherits it, and it is shut down before it is closed, so the peer
// sees the connection end at once even while a forked child still holds a
// copy of it. libcurl also makes sockets of its own (a socket pair that wakes
// a multi handle) without close-on-exec; `OwnSockets` marks those.
#pragma once

#include <sys/types.h>

#include <vector>

#include <curl/curl.h>

namespace react::llm::sockets {

// Opens every connection of `easy` through the close-on-exec socket and the
// shutting close. Set again after curl_easy_reset.
void install(CURL* easy);

// The sockets of the process that are not close-on-exec, by inode, when
// made; `mark_new` marks close-on-exec those that are not close-on-exec now
// and were not then: the ones libcurl made meanwhile (a socket the program
// made inheritable on purpose before is left so).
class OwnSockets {
 public:
  OwnSockets();
  void mark_new() const;

 private:
  std::vector<ino_t> before_;
};

}  // namespace react::llm::sockets
