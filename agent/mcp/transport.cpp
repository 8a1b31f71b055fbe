#include "agent/mcp/transport.hpp"

#include <fcntl.h>
#include <malloc.h>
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
#include "core/fd_budget.hpp"
#include "core/log_summed.hpp"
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
// Capacity the queue of unwritten lines keeps once all is written; beyond it
// the buffer is let go of.
constexpr std::size_t kKeptOutboxCapacity = 64 * 1024;
// Past this, letting go of a buffer also hands the allocator's free pages back
// to the system: a burst of large lines would otherwise stay in the
// process's memory as free heap.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

// Lets go of `s`'s buffer (and of the free heap, for a large one).
void release(std::string& s) {
  const bool large = s.capacity() >= kTrimAfterBytes;
  std::string().swap(s);
  if (large) ::malloc_trim(0);
}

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

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// The server process, known by its process descriptor alone: whoever reaps
// it (SIGCHLD ignored, a reaper of every child in the program), nothing is
// ever sent to or reaped under an id that may have gone to another process.
// Its exit is only looked at (the process stays a zombie that holds its id and
// its group's id) until the server has ended (`settle`) or `stop` kills the
// group; either kills the group (while the process is unreaped) and reaps it.
struct StdioTransport::Child {
  explicit Child(core::spawn::Process p) : process(std::move(p)), pid(process.pid()) {}

  std::optional<std::string> exit_text() {
    std::lock_guard lock(mutex);
    look_locked();
    return exit_text_locked();
  }

  // Whether the server has ended: the process exited (whoever reaped it) and
  // nobody writes to its output any more (a launcher that exited while the
  // server it started still writes has not), or, once `output_gone` says the
  // output closed for good, the process that closed it while it runs. Then,
  // once, what is left of its group is killed and the process is reaped.
  bool settle(bool output_gone = false) {
    std::lock_guard lock(mutex);
    if (ended) {
      if (!reaped) kill_and_reap_locked(false);  // stopped before: reaped once it has died
      return true;
    }
    look_locked();
    const bool hung = out_fd < 0 || hung_up(out_fd);
    if (!exited) {
      if (!output_gone || !hung) return false;
      // Its output closed while it runs: stopped as at a drop.
      output_closed = true;
    } else if (!hung) {
      return false;
    }
    ended = true;
    kill_and_reap_locked(false);
    TVKO_DEBUG(kTarget, "[MCP] server process pid={} ended", pid);
    return true;
  }

  std::optional<std::string> end_text() {
    if (!settle()) return std::nullopt;
    std::lock_guard lock(mutex);
    return exit_text_locked();
  }

  void stop() {
    std::lock_guard lock(mutex);
    out_fd = -1;
    if (reaped) return;
    kill_and_reap_locked(true);
    TVKO_DEBUG(kTarget, "[MCP] stopped server process pid={}", pid);
  }

  core::spawn::Process process;
  const pid_t pid;
  core::sync::Mutex mutex;
  int out_fd = -1;      // the read end of the server's output, while the transport holds it
  bool exited = false;
  bool lost = false;    // reaped by someone else: its status is lost
  bool reaped = false;  // by us, or by someone else (then never signalled)
  bool ended = false;   // see settle
  bool output_closed = false;  // ended by closing its output while it ran
  int code = 0;         // CLD_EXITED, CLD_KILLED, ...
  int status = 0;

 private:
  // Kills what is left of the group while the process is unreaped (its id
  // and its group's are still its own), then the process, and reaps it; one
  // that has not died yet is waited for only with `wait` (else it is reaped
  // when its descriptor says it died: see the watch in the constructor).
  void kill_and_reap_locked(bool wait) {
    if (reaped) return;
    process.signal_group(SIGKILL);
    process.signal(SIGKILL);
    const auto before = process.look();
    if (before.state == core::spawn::Process::State::Reaped) {
      reaped = true;
      if (!exited) exited = lost = true;
      return;
    }
    if (!wait && before.state == core::spawn::Process::State::Running) return;
    const auto code_now = process.reap();
    reaped = true;
    if (exited) return;
    exited = true;
    if (before.state == core::spawn::Process::State::Ended) {
      code = before.code;
      status = before.status;
    } else if (code_now) {
      code = *code_now >= 0 ? CLD_EXITED : CLD_KILLED;
      status = *code_now >= 0 ? *code_now : SIGKILL;
    } else {
      lost = true;
    }
  }

  void look_locked() {
    if (exited || reaped) return;
    const auto look = process.look();
    if (look.state == core::spawn::Process::State::Ended) {
      exited = true;
      code = look.code;
      status = look.status;
    } else if (look.state == core::spawn::Process::State::Reaped) {
      exited = true;  // reaped by someone else: ended, its status lost
      lost = true;
      reaped = true;
    }
  }

  std::optional<std::string> exit_text_locked() const {
    if (output_closed) return std::string("server closed its output");
    if (!exited) return std::nullopt;
    if (lost) return std::string("server process ended (its exit status was reaped elsewhere)");
    if (code == CLD_EXITED) return fmt::format("server process exited with status {}", status);
    return fmt::format("server process killed by signal {}", status);
  }

  // Whether no writer of the pipe is left (bytes may still be in it).
  static bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
};

std::optional<std::string> server_end(StdioTransport::Child& child) { return child.end_text(); }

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

// Descriptors a server's start holds: both ends of its two pipes, and the
// process's own (a pidfd).
constexpr std::size_t kStartDescriptors = 5;

core::Result<std::unique_ptr<StdioTransport>, TransportError> StdioTransport::start(
    const std::string& command, const std::vector<std::string>& args) {
  // The OS would read such text only up to the NUL: a different program or
  // argument than the one asked for.
  if (holds_nul(command) || std::any_of(args.begin(), args.end(), holds_nul)) {
    return Err{TransportError::Process("the program name or an argument holds a NUL byte")};
  }
  // The start's pipes count in the module's descriptor budget while it
  // starts (a runtime thread never waits for room: they are counted at once).
  auto& budget = core::fd_budget::module();
  budget.take_now(kStartDescriptors);
  struct GiveBack {
    core::fd_budget::Budget& budget;
    ~GiveBack() { budget.give(kStartDescriptors); }
  } give_back{budget};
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
  TVKO_DEBUG(kTarget, "[MCP] started server process pid={}", started.value().pid());
  auto child = std::make_shared<Child>(std::move(started).value());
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
  {
    std::lock_guard lock(child_->mutex);
    child_->out_fd = stdout_fd;
  }
  // A copy of the process descriptor for the runtime's waits: the child keeps
  // its own, which outlives the transport.
  int pidfd = ::fcntl(child_->process.fd(), F_DUPFD_CLOEXEC, 3);
  if (pidfd >= 0) {
    pidfd_.emplace(core::rt::io());
    pidfd_->assign(pidfd);
    // The server's end is noticed as it happens, not at the next call,
    // whoever reaps the process: it is reaped at once (when nothing writes to
    // its output any more; else when its output ends, see output_ended).
    pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                       [child = child_](const boost::system::error_code& ec) {
                         if (!ec) child->settle();
                       });
  }
  line_.reserve(kLineReserve);
}

StdioTransport::~StdioTransport() {
  {
    std::lock_guard lock(child_->mutex);
    child_->out_fd = -1;  // closed below
  }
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

std::optional<std::string> StdioTransport::server_end() { return child_->end_text(); }

core::rt::Task<void> StdioTransport::await_exit() {
  using namespace asio::experimental::awaitable_operators;
  // The output usually ends (or the input closes) because the process is
  // exiting; its exit shows a moment later. Waited for once per transport.
  if (!exit_awaited_ && pidfd_ && !child_->exit_text()) {
    exit_awaited_ = true;
    asio::steady_timer timer(stdout_.get_executor(), std::chrono::milliseconds(200));
    auto either = pidfd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                  timer.async_wait(asio::use_awaitable);
    co_await std::move(either);
  }
}

core::rt::Task<std::string> StdioTransport::end_description() {
  co_await await_exit();
  child_->settle(true);
  auto text = child_->end_text();
  co_return text ? *text : std::string("server closed its output");
}

core::rt::Task<void> StdioTransport::output_ended() {
  co_await await_exit();
  child_->settle(true);
}

void StdioTransport::enqueue(const std::string& message) {
  if (outbox_pos_ == outbox_.size()) {
    release_written();
  } else if (outbox_pos_ >= outbox_.size() / 2 && outbox_pos_ >= kReadBufferSize) {
    // Written bytes are let go of now and then, not at every write.
    outbox_.erase(0, outbox_pos_);
    outbox_base_ += outbox_pos_;
    outbox_pos_ = 0;
  }
  outbox_.append(message);
  outbox_.push_back('\n');
}

void StdioTransport::release_written() {
  outbox_base_ += outbox_.size();
  if (outbox_.capacity() > kKeptOutboxCapacity) {
    release(outbox_);
  } else {
    outbox_.clear();
  }
  outbox_pos_ = 0;
}

core::Status<TransportError> StdioTransport::flush_now() {
  while (outbox_pos_ < outbox_.size()) {
    iovec iov{outbox_.data() + outbox_pos_, outbox_.size() - outbox_pos_};
    ssize_t n = write_without_sigpipe(stdin_.native_handle(), &iov, 1);
    if (n > 0) {
      outbox_pos_ += static_cast<std::size_t>(n);
      continue;
    }
    const int e = n == 0 ? 0 : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return core::ok();
    // Nothing more reaches the server: what waits is dropped.
    release_written();
    if (n == 0) return Err{TransportError::Io("failed to write whole buffer")};
    return Err{TransportError::Io(core::file::os_error(e))};
  }
  release_written();
  return core::ok();
}

core::rt::Task<core::Status<TransportError>> StdioTransport::send(std::string message, Sent* sent) {
  if (auto end = child_->end_text()) co_return Err{TransportError::Io(std::move(*end))};
  const std::size_t size = message.size() + 1;
  if (size > kMaxUnwrittenBytes) {
    co_return Err{TransportError::Io(fmt::format("Message too large: {} bytes (max 64 MiB)", size))};
  }
  std::optional<core::Status<TransportError>> flushed;
  if (size > kMaxUnwrittenBytes - std::min(unwritten(), kMaxUnwrittenBytes)) {
    // The server may have read some since: what the pipe takes now makes room.
    flushed = flush_now();
    if (flushed->ok() && size > kMaxUnwrittenBytes - std::min(unwritten(), kMaxUnwrittenBytes)) {
      co_return Err{TransportError::Io(
          fmt::format("Message does not fit: {} bytes, beside {} bytes the server has not read yet (max 64 MiB)",
                      size, unwritten()))};
    }
  }
  if (!flushed || flushed->ok()) {
    enqueue(message);
    last_sent_ = Sent{outbox_base_ + outbox_.size() - size, size};
    if (sent != nullptr) *sent = *last_sent_;
    flushed = flush_now();
  }
  if (flushed->ok()) co_return core::ok();
  // A server that has ended is named by its end, not by the closed pipe.
  co_await await_exit();
  if (auto end = child_->end_text()) co_return Err{TransportError::Io(std::move(*end))};
  co_return std::move(*flushed);
}

bool StdioTransport::withdraw(const Sent& sent) {
  if (!last_sent_ || last_sent_->start != sent.start || last_sent_->size != sent.size) return false;
  last_sent_.reset();
  // Only a line of which the pipe took nothing yet; one the queue lost with
  // a failed write is gone already.
  const std::uint64_t written = outbox_base_ + outbox_pos_;
  if (sent.start < written || sent.start + sent.size > outbox_base_ + outbox_.size()) return false;
  outbox_.erase(static_cast<std::size_t>(sent.start - outbox_base_), sent.size);
  if (outbox_pos_ == outbox_.size()) release_written();
  return true;
}

bool StdioTransport::answer(std::string message) {
  const std::size_t size = message.size() + 1;
  if (unwritten() + size > kMaxUnwrittenBytes) {
    // A server that writes requests and does not read the answers can cause
    // this at will: a line an interval per server, with the count.
    const std::size_t waiting = unwritten();
    const pid_t pid = child_->pid;
    TVKO_WARN_SUMMED(kTarget, fmt::to_string(pid), 1, [waiting, size, pid](std::uint64_t n) {
      if (n == 1) {
        return fmt::format(
            "[MCP] {} bytes wait for server pid={} to read its input (max 64 MiB): an answer of {} bytes to its "
            "request was dropped, that request goes unanswered",
            waiting, pid, size);
      }
      return fmt::format(
          "[MCP] {} bytes wait for server pid={} to read its input (max 64 MiB): {} answers to its requests were "
          "dropped, those requests go unanswered",
          waiting, pid, n);
    });
    return false;
  }
  // Behind a backlog the pipe was full at the last try: the next read or
  // wait for the pipe writes it.
  const bool backlog = unwritten() > 0;
  enqueue(message);
  if (!backlog) {
    auto flushed = flush_now();
    if (!flushed.ok()) TVKO_DEBUG(kTarget, "[MCP] answer not written: {}", flushed.error().display());
  }
  return true;
}

core::rt::Task<core::Result<std::size_t, TransportError>> StdioTransport::fill() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // What waits for the server goes out as it reads, while we wait for it:
    // a server that writes before it reads must not find us waiting on it.
    if (unwritten() > 0) {
      auto flushed = flush_now();
      if (!flushed.ok()) TVKO_DEBUG(kTarget, "[MCP] unwritten lines dropped: {}", flushed.error().display());
    }
    ssize_t n = ::read(stdout_.native_handle(), buf_.data(), buf_.size());
    if (n >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      co_return len_;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return Err{TransportError::Io(core::file::os_error(e))};
    if (unwritten() > 0) {
      // Waits only: a read that lost the race would take bytes with it.
      auto readable = stdout_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      auto writable = stdin_.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
      auto race = std::move(readable) || std::move(writable);
      auto either = co_await std::move(race);
      auto [ec] = either.index() == 0 ? std::get<0>(either) : std::get<1>(either);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // cancelled
      continue;
    }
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

void StdioTransport::clear_line() {
  if (line_.capacity() > kTrimAfterBytes) {
    // A large line is not kept for the next, most often short, ones.
    release(line_);
    line_.reserve(kLineReserve);
  } else {
    line_.clear();
  }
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
    clear_line();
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
    clear_line();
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
