#include "agent/mcp/transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/mcp/utf8.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace agent::mcp::transport {

namespace asio = boost::asio;
using core::Err;

namespace {

constexpr const char* kTarget = "agent::mcp::transport";
// Capacity the line buffer is grown to up front, so skipping many short lines
// does not allocate.
constexpr std::size_t kLineReserve = 64 * 1024;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::system_category().message(e), e); }

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// writev that reports a closed reader as EPIPE without raising SIGPIPE in the
// host process.
ssize_t write_without_sigpipe(int fd, const iovec* iov, int count) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::writev(fd, iov, count);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

}  // namespace

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Process: return "Process error: " + text_;
    case Kind::NoStdout: return "No stdout";
    case Kind::NoStdin: return "No stdin";
  }
  return {};
}

core::Result<std::unique_ptr<StdioTransport>, TransportError> StdioTransport::start(
    const std::string& command, const std::vector<std::string>& args) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return Err{TransportError::Process(os_error(errno))};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close_quietly(in[0]);
    close_quietly(in[1]);
    return Err{TransportError::Process(os_error(e))};
  }

  // The child gets the read end of `in` as stdin and the write end of `out`
  // as stdout; every other descriptor of ours is close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  // Own process group (so the whole group can be killed), an empty signal
  // mask, and default dispositions for signals a host may have ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_quietly(in[0]);
  close_quietly(out[1]);
  if (rc != 0) {
    close_quietly(in[1]);
    close_quietly(out[0]);
    return Err{TransportError::Process(os_error(rc))};
  }
  TVKO_DEBUG(kTarget, "[MCP] started server process pid={}", pid);
  return std::unique_ptr<StdioTransport>(new StdioTransport(pid, in[1], out[0]));
}

StdioTransport::StdioTransport(pid_t pid, int stdin_fd, int stdout_fd)
    : pid_(pid), stdin_(core::rt::io()), stdout_(core::rt::io()), buf_(kReadBufferSize) {
  set_nonblocking(stdin_fd);
  set_nonblocking(stdout_fd);
  stdin_.assign(stdin_fd);
  stdout_.assign(stdout_fd);
  int pidfd = open_pidfd(pid);
  if (pidfd >= 0) {
    pidfd_.emplace(core::rt::io());
    pidfd_->assign(pidfd);
  }
  line_.reserve(kLineReserve);
}

StdioTransport::~StdioTransport() {
  boost::system::error_code ec;
  stdin_.close(ec);
  stdout_.close(ec);
  if (pidfd_) pidfd_->close(ec);
  // The child leads its own group: take down everything it started too.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  TVKO_DEBUG(kTarget, "[MCP] stopped server process pid={}", pid_);
}

void StdioTransport::reap_if_exited() {
  if (reaped_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    exit_status_ = status;
  } else if (r < 0 && errno == ECHILD) {
    reaped_ = true;  // reaped by someone else; nothing left to wait for
    exit_status_ = -1;
  }
}

std::string StdioTransport::exit_description() {
  reap_if_exited();
  if (reaped_ && exit_status_ >= 0) {
    if (WIFEXITED(exit_status_)) {
      return fmt::format("server process exited with status {}", WEXITSTATUS(exit_status_));
    }
    if (WIFSIGNALED(exit_status_)) {
      return fmt::format("server process killed by signal {}", WTERMSIG(exit_status_));
    }
  }
  return "server closed its output";
}

core::rt::Task<core::Status<TransportError>> StdioTransport::send(std::string message) {
  static const char newline = '\n';
  const std::size_t total = message.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    iovec iov[2];
    int count = 0;
    if (done < message.size()) {
      iov[count++] = iovec{message.data() + done, message.size() - done};
      iov[count++] = iovec{const_cast<char*>(&newline), 1};
    } else {
      iov[count++] = iovec{const_cast<char*>(&newline), 1};
    }
    ssize_t n = write_without_sigpipe(stdin_.native_handle(), iov, count);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return Err{TransportError::Io("failed to write whole buffer")};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return Err{TransportError::Io(os_error(e))};
    co_await stdin_.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
  }
  co_return core::ok();
}

core::rt::Task<core::Result<std::size_t, TransportError>> StdioTransport::fill() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    ssize_t n = ::read(stdout_.native_handle(), buf_.data(), buf_.size());
    if (n >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      co_return len_;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return Err{TransportError::Io(os_error(e))};
    // Nothing buffered. Once the server process is gone nothing more is
    // coming, even if something it started still holds the pipe.
    if (child_exited_) co_return std::size_t{0};
    if (pidfd_) {
      auto which = co_await (
          stdout_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
          pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable));
      if (which.index() == 1) {
        child_exited_ = true;
        reap_if_exited();
      }
    } else {
      co_await stdout_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  }
}

core::rt::Task<core::Status<TransportError>> StdioTransport::skip_rest_of_line() {
  while (skipping_) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        pos_ += static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        skipping_ = false;
      } else {
        pos_ = len_;
      }
      continue;
    }
    auto n = co_await fill();
    if (!n.ok()) co_return Err{std::move(n).error()};
    if (n.value() == 0) skipping_ = false;
  }
  co_return core::ok();
}

core::rt::Task<core::Result<std::string_view, TransportError>> StdioTransport::read_line() {
  if (skipping_) {
    auto s = co_await skip_rest_of_line();
    if (!s.ok()) co_return Err{std::move(s).error()};
  }
  // A line interrupted by a cancelled wait is continued, not dropped.
  if (line_done_) {
    line_.clear();
    line_done_ = false;
  }
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const std::size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      line_.append(start, take);
      pos_ += take;
      if (line_.size() > kMaxLineBytes) {
        const std::size_t n = line_.size();
        std::string().swap(line_);  // give the memory back
        line_.reserve(kLineReserve);
        line_done_ = true;
        skipping_ = nl == nullptr;
        co_return Err{TransportError::Io(fmt::format("Line too large: {} bytes (max 16MB)", n))};
      }
      if (!nl) continue;
      line_done_ = true;
      if (!core::utf8::valid(line_)) co_return Err{TransportError::Io("stream did not contain valid UTF-8")};
      co_return std::string_view(line_);
    }
    auto n = co_await fill();
    if (!n.ok()) {
      line_.clear();
      line_done_ = true;
      co_return Err{std::move(n).error()};
    }
    if (n.value() == 0) {
      line_done_ = true;
      if (line_.empty()) co_return Err{TransportError::Io(exit_description())};
      // The last line of the output, without a line end.
      if (!core::utf8::valid(line_)) co_return Err{TransportError::Io("stream did not contain valid UTF-8")};
      co_return std::string_view(line_);
    }
  }
}

}  // namespace agent::mcp::transport
