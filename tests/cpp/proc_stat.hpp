// Reading another process's /proc entry in tests.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace proc_stat {

// The status line of `pid`, or "" once it has gone (also when it goes between
// the open and the read, which then fails with ESRCH).
inline std::string stat_of(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string stat;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) stat.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return n < 0 ? std::string() : stat;
}

}  // namespace proc_stat
