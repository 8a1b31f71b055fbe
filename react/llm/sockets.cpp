#include "react/llm/sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace react::llm::sockets {

namespace {

// Calls `f(fd, inode)` for each socket of the process or, with
// `inheritable_only`, for each without close-on-exec: the flag is read first,
// which spares the others a stat (most of the time with thousands open).
template <class F>
void each_socket(bool inheritable_only, F f) {
  DIR* dir = ::opendir("/proc/self/fd");  // close-on-exec (glibc opens it so)
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    if (inheritable_only && (flags & FD_CLOEXEC) != 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    f(fd, st.st_ino);
  }
  ::closedir(dir);
}

bool is_local_stream(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
  size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return false;
  return domain == AF_UNIX && type == SOCK_STREAM;
}

}  // namespace

// A connection's socket, close-on-exec from the start: no other thread's
// fork and exec between its making and a later flag can take a copy.
// (libcurl sets TCP_NODELAY on it afterwards, as on a socket it makes itself.)
curl_socket_t open_socket(void* opened, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Opened*>(opened)->fds_.insert(fd);
  return fd;
}

// The connection ends for the peer now, whoever else holds a copy of the
// socket (a forked child, a process started without closing it).
int close_socket(void* opened, curl_socket_t fd) {
  static_cast<Opened*>(opened)->fds_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  return ::close(fd);
}

void Opened::ack_promptly(int fd) const {
  if (!fds_.contains(fd)) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);  // fails harmlessly on a socket not TCP
}

void install(CURL* easy, Opened& opened) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &opened);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &opened);
}

OwnSockets::OwnSockets() {
  each_socket(false, [this](int, ino_t inode) { before_.push_back(inode); });
  std::sort(before_.begin(), before_.end());
}

void OwnSockets::mark_new() const {
  each_socket(true, [this](int fd, ino_t inode) {
    if (!std::binary_search(before_.begin(), before_.end(), inode) && is_local_stream(fd)) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  });
}

}  // namespace react::llm::sockets
