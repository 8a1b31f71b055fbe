#include "agent/mcp/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/sync.hpp"
#include "core/utf8.hpp"

namespace agent::mcp::transport {

namespace asio = boost::asio;
using core::Err;

namespace {

constexpr const char* kTarget = "agent::mcp::transport";
// Capacity the line buffer is grown to up front, so skipping many short lines
// does not allocate.
constexpr std::size_t kLineReserve = 64 * 1024;

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

sigset_t sigpipe_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Takes back the SIGPIPE a failed write raised on this thread, if any.
void drop_pending_sigpipe(const sigset_t& set) {
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

// writev that reports a closed reader as EPIPE without raising SIGPIPE in the
// host process. Runtime workers keep SIGPIPE blocked from their first write
// on; other threads block it around the write.
ssize_t write_without_sigpipe(int fd, const iovec* iov, int count) {
  static const sigset_t pipe_set = sigpipe_set();
  if (core::rt::on_worker_thread()) {
    thread_local bool blocked = false;
    if (!blocked) {
      pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      blocked = true;
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EPIPE) {
      drop_pending_sigpipe(pipe_set);
      errno = EPIPE;
    }
    return n;
  }
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::writev(fd, iov, count);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) drop_pending_sigpipe(pipe_set);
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

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// The server process. Its exit is only looked at (the process stays a zombie
// that holds its id and its group's id) until `stop` kills the group and
// reaps it; no signal is sent once it is reaped.
struct StdioTransport::Child {
  explicit Child(pid_t p) : pid(p) {}

  std::optional<std::string> exit_text() {
    std::lock_guard lock(mutex);
    look_locked();
    if (!exited) return std::nullopt;
    if (code == CLD_EXITED) return fmt::format("server process exited with status {}", status);
    return fmt::format("server process killed by signal {}", status);
  }

  void stop() {
    std::lock_guard lock(mutex);
    if (reaped) return;
    // Still ours (running or a zombie)? Then the id cannot have been given to
    // another process or group.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
      reaped = true;
      return;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (r == pid && !exited) {
      exited = true;
      code = WIFEXITED(st) ? CLD_EXITED : CLD_KILLED;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st);
    }
    TVKO_DEBUG(kTarget, "[MCP] stopped server process pid={}", pid);
  }

  const pid_t pid;
  core::sync::Mutex mutex;
  bool exited = false;
  bool reaped = false;  // by us, or by someone else (then never signalled)
  int code = 0;         // CLD_EXITED, CLD_KILLED, ...
  int status = 0;

 private:
  void look_locked() {
    if (exited || reaped) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) {
        exited = true;
        code = info.si_code;
        status = info.si_status;
      }
    } else if (errno == ECHILD) {
      reaped = true;  // reaped by someone else
    }
  }
};

namespace {

// Every running server, for stop_all_servers.
core::sync::Mutex g_children_mutex;
std::vector<std::shared_ptr<StdioTransport::Child>>& children() {
  static auto* list = new std::vector<std::shared_ptr<StdioTransport::Child>>();
  return *list;
}

}  // namespace

void stop_all_servers() {
  std::vector<std::shared_ptr<StdioTransport::Child>> list;
  {
    std::lock_guard lock(g_children_mutex);
    list = children();
  }
  for (auto& child : list) child->stop();
}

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
  // The OS would read such text only up to the NUL: a different program or
  // argument than the one asked for.
  if (holds_nul(command) || std::any_of(args.begin(), args.end(), holds_nul)) {
    return Err{TransportError::Process("the program name or an argument holds a NUL byte")};
  }
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return Err{TransportError::Process(core::file::os_error(errno))};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close_quietly(in[0]);
    close_quietly(in[1]);
    return Err{TransportError::Process(core::file::os_error(e))};
  }

  // The child gets the read end of `in` as stdin and the write end of `out`
  // as stdout, keeps the host's stderr and inherits no other descriptor. It
  // leads its own process group (so the whole group can be killed), and it is
  // forked from the module's spawner thread, which lives as long as the
  // process: the server is killed when the process ends, however it ends,
  // whichever thread asked for it.
  core::spawn::Options options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(command);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdio[0] = in[0];
  options.stdio[1] = out[1];
  options.own_group = true;
  auto started = core::spawn::start_owned(options);
  close_quietly(in[0]);
  close_quietly(out[1]);
  if (!started.ok()) {
    close_quietly(in[1]);
    close_quietly(out[0]);
    return Err{TransportError::Process(core::file::os_error(started.error()))};
  }
  const pid_t pid = started.value();
  TVKO_DEBUG(kTarget, "[MCP] started server process pid={}", pid);
  auto child = std::make_shared<Child>(pid);
  {
    std::lock_guard lock(g_children_mutex);
    children().push_back(child);
  }
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(child), in[1], out[0]));
}

StdioTransport::StdioTransport(std::shared_ptr<Child> child, int stdin_fd, int stdout_fd)
    : child_(std::move(child)), stdin_(core::rt::io()), stdout_(core::rt::io()), buf_(kReadBufferSize) {
  set_nonblocking(stdin_fd);
  set_nonblocking(stdout_fd);
  stdin_.assign(stdin_fd);
  stdout_.assign(stdout_fd);
  int pidfd = open_pidfd(child_->pid);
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
  child_->stop();
  std::lock_guard lock(g_children_mutex);
  auto& list = children();
  list.erase(std::remove(list.begin(), list.end(), child_), list.end());
}

pid_t StdioTransport::pid() const { return child_->pid; }

void StdioTransport::close_after_fork() {
  close_quietly(stdin_.native_handle());
  close_quietly(stdout_.native_handle());
  if (pidfd_) close_quietly(pidfd_->native_handle());
}

core::rt::Task<std::string> StdioTransport::end_description() {
  using namespace asio::experimental::awaitable_operators;
  // The output usually ends because the process is exiting; its exit shows a
  // moment later. Waited for once per transport.
  if (!exit_awaited_ && pidfd_ && !child_->exit_text()) {
    exit_awaited_ = true;
    asio::steady_timer timer(stdout_.get_executor(), std::chrono::milliseconds(200));
    auto either = pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                  timer.async_wait(asio::use_awaitable);
    co_await std::move(either);
  }
  auto text = child_->exit_text();
  co_return text ? *text : std::string("server closed its output");
}

core::rt::Task<core::Status<TransportError>> StdioTransport::send(std::string message) {
  // A line a cancelled send left half written is finished first, so that two
  // requests never run into one line.
  if (pending_pos_ < pending_.size()) {
    auto flushed = co_await flush_pending();
    if (!flushed.ok()) co_return flushed;
  }
  static const char newline = '\n';
  const std::size_t total = message.size() + 1;
  std::size_t done = 0;
  for (;;) {
    iovec iov[2] = {{message.data(), message.size()}, {const_cast<char*>(&newline), 1}};
    ssize_t n = write_without_sigpipe(stdin_.native_handle(), iov, 2);
    if (n >= 0) {
      done = static_cast<std::size_t>(n);
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    co_return Err{TransportError::Io(core::file::os_error(e))};
  }
  if (done == total) co_return core::ok();
  // The rest belongs to the transport from here on, not to this call.
  pending_.clear();
  pending_pos_ = 0;
  if (done < message.size()) pending_.append(message, done, std::string::npos);
  pending_.push_back('\n');
  co_return co_await flush_pending();
}

core::rt::Task<core::Status<TransportError>> StdioTransport::flush_pending() {
  while (pending_pos_ < pending_.size()) {
    iovec iov{pending_.data() + pending_pos_, pending_.size() - pending_pos_};
    ssize_t n = write_without_sigpipe(stdin_.native_handle(), &iov, 1);
    if (n > 0) {
      pending_pos_ += static_cast<std::size_t>(n);
      continue;
    }
    const int e = n == 0 ? 0 : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      co_await stdin_.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
      continue;
    }
    pending_.clear();
    pending_pos_ = 0;
    if (n == 0) co_return Err{TransportError::Io("failed to write whole buffer")};
    co_return Err{TransportError::Io(core::file::os_error(e))};
  }
  pending_.clear();
  pending_pos_ = 0;
  co_return core::ok();
}

core::rt::Task<core::Result<std::size_t, TransportError>> StdioTransport::fill() {
  for (;;) {
    ssize_t n = ::read(stdout_.native_handle(), buf_.data(), buf_.size());
    if (n >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      co_return len_;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return Err{TransportError::Io(core::file::os_error(e))};
    // The session lasts as long as the output: a launcher may exit while the
    // server it started goes on answering on the same pipe. The reactor reads
    // as soon as the bytes arrive (a wait would re-arm the descriptor).
    auto [ec, got] = co_await stdout_.async_read_some(asio::buffer(buf_), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled
    if (ec == asio::error::eof) {
      got = 0;
    } else if (ec == asio::error::interrupted || ec == asio::error::would_block) {
      continue;
    } else if (ec) {
      co_return Err{TransportError::Io(core::file::os_error(ec.value()))};
    }
    pos_ = 0;
    len_ = got;
    co_return len_;
  }
}

core::Result<std::optional<std::size_t>, TransportError> StdioTransport::fill_now() {
  for (;;) {
    ssize_t n = ::read(stdout_.native_handle(), buf_.data(), buf_.size());
    if (n >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return std::optional<std::size_t>(len_);
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::optional<std::size_t>();
    return Err{TransportError::Io(core::file::os_error(e))};
  }
}

bool StdioTransport::readable_now() {
  pollfd p{stdout_.native_handle(), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n != 0;  // readable, ended, or in error: a reader finds out which
}

bool StdioTransport::skip_buffered() {
  if (!skipping_) return true;
  const char* start = buf_.data() + pos_;
  const void* nl = std::memchr(start, '\n', len_ - pos_);
  if (nl == nullptr) {
    pos_ = len_;
    return false;
  }
  pos_ += static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
  skipping_ = false;
  return true;
}

std::optional<core::Result<std::string_view, TransportError>> StdioTransport::take_buffered() {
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
    return Err{TransportError::Io(fmt::format("Line too large: {} bytes (max 16MB)", n))};
  }
  if (!nl) return std::nullopt;
  line_done_ = true;
  if (!core::utf8::valid(line_)) return Err{TransportError::Io(core::file::kNotUtf8)};
  return std::string_view(line_);
}

core::Result<StdioTransport::Now, TransportError> StdioTransport::read_line_now() {
  constexpr Now later{Now::Kind::Later, {}};
  constexpr Now ended{Now::Kind::Ended, {}};
  while (!skip_buffered()) {
    auto n = fill_now();
    if (!n.ok() || (n.value() && *n.value() == 0)) return ended;  // read_line reports it
    if (!n.value()) return later;
  }
  if (line_done_) {
    line_.clear();
    line_done_ = false;
  }
  for (;;) {
    if (pos_ < len_) {
      auto taken = take_buffered();
      if (!taken) continue;
      if (!taken->ok()) return Err{std::move(*taken).error()};
      return Now{Now::Kind::Line, taken->value()};
    }
    // A partial line stays in line_ (line_done_ unset): the next read, of
    // either kind, continues it; so does the end of the output, which the
    // next read_line meets again and reports.
    auto n = fill_now();
    if (!n.ok() || (n.value() && *n.value() == 0)) return ended;
    if (!n.value()) return later;
  }
}

core::rt::Task<core::Status<TransportError>> StdioTransport::skip_rest_of_line() {
  while (!skip_buffered()) {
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
      auto taken = take_buffered();
      if (!taken) continue;
      co_return std::move(*taken);
    }
    auto n = co_await fill();
    if (!n.ok()) {
      line_.clear();
      line_done_ = true;
      co_return Err{std::move(n).error()};
    }
    if (n.value() == 0) {
      line_done_ = true;
      if (line_.empty()) {
        // Awaited on its own: the coroutine rules of core/runtime.hpp.
        std::string why = co_await end_description();
        co_return Err{TransportError::Io(std::move(why))};
      }
      // The last line of the output, without a line end.
      if (!core::utf8::valid(line_)) co_return Err{TransportError::Io(core::file::kNotUtf8)};
      co_return std::string_view(line_);
    }
  }
}

}  // namespace agent::mcp::transport
