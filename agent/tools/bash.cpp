#include "agent/tools/bash.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "core/cancel.hpp"
#include "core/fd_budget.hpp"
#include "core/file.hpp"
#include "core/spawn.hpp"
#include "core/sync.hpp"
#include "core/utf8.hpp"

namespace agent::tools::bash {
namespace {

using react::tool::error::ToolError;
using react::tool::registry::ToolResult;

constexpr std::array<std::string_view, 12> kDestructive = {
    "rm -rf", "rm -r", "rm -f", "del ", "format", "mkfs", "dd if=", "shred",
    "git push --force", "git push -f", "git reset --hard", "git clean -fd"};
constexpr std::array<std::string_view, 7> kElevated = {
    "sudo", "su -", "chmod 777", "chown root", "kill -9", "killall", ":(){ :|:& };:"};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// One captured stream, bounded: its first kKeptHead and last kKeptTail bytes.
class Capture {
 public:
  void append(const char* data, std::size_t n) {
    total_ += n;
    const std::size_t to_head = std::min(n, kKeptHead - std::min(kKeptHead, head_.size()));
    head_.append(data, to_head);
    data += to_head;
    n -= to_head;
    if (n == 0) return;
    tail_.append(data, n);
    if (tail_.size() >= 2 * kKeptTail) tail_.erase(0, tail_.size() - kKeptTail);
  }

  // The whole stream, or its head, a marker with the number of bytes left
  // out, and its tail; neither part splits a UTF-8 character.
  std::string text() && {
    if (total_ <= kKeptHead + kKeptTail) return std::move(head_) + tail_;
    std::string_view head(head_), tail(tail_);
    if (tail.size() > kKeptTail) tail.remove_prefix(tail.size() - kKeptTail);
    head = head.substr(0, utf8_boundary_before(head, head.size()));
    for (int k = 0; k < 3 && !tail.empty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80; ++k) {
      tail.remove_prefix(1);
    }
    const std::size_t left_out = total_ - head.size() - tail.size();
    return fmt::format("{}\n[... {} bytes of output left out ...]\n{}", head, left_out, tail);
  }

 private:
  // The end of the last whole character at or before `end`.
  static std::size_t utf8_boundary_before(std::string_view s, std::size_t end) {
    std::size_t start = end;
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80; ++k) --start;
    if (start == 0) return end;
    const auto lead = static_cast<unsigned char>(s[start - 1]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return end - (start - 1) >= need ? end : start - 1;
  }

  std::string head_, tail_;
  std::size_t total_ = 0;
};

struct Output {
  Capture out, err;
  int exit_code = 0;
};

// The shell tool's commands take their descriptors from the module's budget
// (half the soft limit, shared with HTTP connections and MCP servers). A
// command takes both ends of its two pipes and the shell's process
// descriptor until the shell has started, then keeps the read ends and the
// process descriptor; the latter goes back once the shell is reaped.
constexpr std::size_t kPipeEnds = 5;
constexpr std::size_t kReadEnds = 3;
constexpr std::size_t kProcessEnd = 1;

core::fd_budget::Budget& command_descriptors() { return core::fd_budget::module(); }

// Descriptors taken from the budget; what is still held goes back at the end.
class Taken {
 public:
  explicit Taken(std::size_t n) : n_(n) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { give(n_); }
  void give(std::size_t n) {
    n = std::min(n, n_);
    n_ -= n;
    if (n > 0) command_descriptors().give(n);
  }

 private:
  std::size_t n_;
};

// The shells running, for end_all_commands: each known by its process
// descriptor, never by its id alone.
struct Running {
  core::sync::Mutex mutex;
  std::vector<const core::spawn::Process*> list;
  bool closing = false;  // the at-exit hook ran: a shell started later is ended at once
};

Running& running() {
  static auto* r = new Running();  // never freed: the at-exit hook may use it
  return *r;
}

// While the run waits on its shell, a cancel kills the shell's process group
// from the cancelling thread (cheap: one signal), so that the pipes close and
// the wait ends; the rest of its session is ended by the run on its way out.
// The group is signalled only while the shell is unreaped (its id, and so its
// group's, still its own): once someone else reaped it nothing is sent.
class KillOnCancel {
 public:
  KillOnCancel(core::rt::CancelToken* cancel, const core::spawn::Process& shell) : cancel_(cancel) {
    if (cancel_ != nullptr) key_ = cancel_->on_cancel([&shell] { shell.signal_group(SIGKILL); });
  }
  KillOnCancel(const KillOnCancel&) = delete;
  KillOnCancel& operator=(const KillOnCancel&) = delete;
  ~KillOnCancel() { forget(); }
  void forget() {
    if (cancel_ != nullptr) cancel_->forget_cancel(key_);
    cancel_ = nullptr;
  }

 private:
  core::rt::CancelToken* cancel_;
  std::uint64_t key_ = 0;
};

// The started shell, leader of its own session, listed among the running
// shells. If the run ends before it does (a cancel, a time-out, an error),
// every process still in its session is killed, whatever group it moved to,
// and only then is the shell reaped: until then its session's id cannot name
// another's.
class Child {
 public:
  explicit Child(core::spawn::Process process) : process_(std::move(process)) {
    auto& r = running();
    bool closing = false;
    {
      std::lock_guard lock(r.mutex);
      r.list.push_back(&process_);
      closing = r.closing;
    }
    if (closing) {
      process_.signal_group(SIGKILL);
      core::spawn::end_session(process_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      process_.signal_group(SIGKILL);
      core::spawn::end_session(process_);
      process_.reap();
    }
    auto& r = running();
    std::lock_guard lock(r.mutex);
    r.list.erase(std::find(r.list.begin(), r.list.end(), &process_));
  }
  const core::spawn::Process& process() const { return process_; }
  // Waits until the shell has ended, leaving it unreaped. With SIGCHLD
  // ignored (or a reaper of every child in the program) it may be reaped by
  // the time this returns; it is never signalled after that.
  void wait_ended() { process_.wait_ended(); }
  // Reaps the ended shell: its exit code, or -1 when a signal ended it. When
  // someone else reaped it its status is lost: 0, as Python's subprocess
  // reports it.
  int reap() {
    reaped_ = true;
    return process_.reap().value_or(0);
  }

 private:
  core::spawn::Process process_;
  bool reaped_ = false;
};

// Starts `sh -c command` with stdin from the null device and stdout/stderr on
// the given pipes; it inherits no other descriptor. The shell leads a session
// of its own, without a controlling terminal, so that a cancel reaches what
// it started with one signal: a terminal's interrupt reaches the program
// (whose cancelled runs then kill their commands), not the command, and a
// command cannot prompt on the terminal. It is killed when the thread that
// started it (blocked until it ends) or the whole process goes away. Returns
// the process, or the spawn error.
core::Result<core::spawn::Process, int> start_shell(const std::string& command, int out_w, int err_w) {
  core::spawn::Options options;
  options.argv = {"sh", "-c", command};
  options.stdio[0] = core::spawn::kNull;
  options.stdio[1] = out_w;
  options.stdio[2] = err_w;
  options.own_session = true;
  return core::spawn::start_here(options);
}

// How long a read waits before it looks at the cancel again: a cancel kills
// the command's process group, which closes its pipes and ends the wait at
// once, unless a process of another group (one that moved away in its
// session, which the run then ends, or one that left it) still holds them.
constexpr int kCancelLookMs = 200;

// Runs `sh -c command` with stdin from the null device; captures both streams.
// The start waits for descriptors from the budget. A cancelled `cancel` ends
// the run early with ECANCELED.
core::Result<Output, std::string> run_shell(const std::string& command, core::rt::CancelToken* cancel) {
  if (command.find('\0') != std::string::npos) return core::Err{std::string("nul byte found in provided data")};
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->cancelled(); };
  const auto cancelled_error = [] { return core::Err{core::file::os_error(ECANCELED)}; };

  // The budget leaves the rest of the program half the limit, but the rest
  // may use more: a start that finds the process out of descriptors tries
  // again as soon as the module gives some back, and at least every 50 ms
  // (the program may close some, or raise its limit), until its run is
  // cancelled; with no cancel it fails when the module holds none.
  auto& budget = command_descriptors();
  int err = 0;
  Fd out_r, out_w, err_r, err_w;
  std::optional<Taken> taken;
  core::Result<core::spawn::Process, int> started = core::Err{0};
  for (;;) {
    if (!budget.take(kPipeEnds, cancel)) return cancelled_error();
    taken.emplace(kPipeEnds);
    if (cancelled()) return cancelled_error();
    if (make_pipe(out_r, out_w, err) && make_pipe(err_r, err_w, err)) {
      started = start_shell(command, out_w.get(), err_w.get());
      if (started.ok()) break;
      err = started.error();
    }
    for (Fd* fd : {&out_r, &out_w, &err_r, &err_w}) fd->reset();
    taken.reset();
    if ((err != EMFILE && err != ENFILE) || !budget.wait_for_give(cancel)) {
      return cancelled() ? cancelled_error() : core::Err{core::file::os_error(err)};
    }
  }
  Child child(std::move(started).value());
  out_w.reset();
  err_w.reset();
  taken->give(kPipeEnds - kReadEnds);
  KillOnCancel kill_on_cancel(cancel, child.process());

  Output result;
  std::array<char, 65536> buf;
  const int wait_ms = cancel != nullptr ? kCancelLookMs : -1;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  Capture* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  int read_error = 0;
  while (open_count > 0 && read_error == 0 && !cancelled()) {
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        fds[i].fd = -1;
        --open_count;
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = errno;
        break;
      }
    }
  }
  out_r.reset();
  err_r.reset();
  taken->give(kReadEnds - kProcessEnd);  // the rest when `taken` goes, after `child`

  // On an early end the child's session is ended on the way out.
  if (read_error != 0) return core::Err{core::file::os_error(read_error)};
  if (cancelled()) return cancelled_error();
  // The output may end before the shell does; a cancel still kills it while
  // it is waited for.
  child.wait_ended();
  kill_on_cancel.forget();
  if (cancelled()) return cancelled_error();
  result.exit_code = child.reap();
  return result;
}

}  // namespace

void end_all_commands() {
  // Copies of the descriptors, so that a run ending meanwhile closes only its own.
  std::vector<core::spawn::Process> shells;
  {
    auto& r = running();
    std::lock_guard lock(r.mutex);
    r.closing = true;
    for (const core::spawn::Process* p : r.list) {
      const int fd = ::fcntl(p->fd(), F_DUPFD_CLOEXEC, 3);
      if (fd >= 0) shells.emplace_back(p->pid(), fd);
    }
  }
  std::vector<const core::spawn::Process*> leaders;
  for (auto& shell : shells) {
    shell.signal_group(SIGKILL);
    leaders.push_back(&shell);
  }
  core::spawn::end_sessions(leaders);
}

BashTool::BashTool(std::string name, std::optional<std::filesystem::path> workspace_root)
    : name_(std::move(name)), workspace_root_(workspace_root) {
  config_.workspace_root = std::move(workspace_root);
}

std::string BashTool::description() const {
  return "Execute shell commands with streaming output and exit code propagation";
}

std::shared_ptr<const core::json::Value> BashTool::shared_schema() const {
  static const auto schema = std::make_shared<const core::json::Value>(core::json::Value{
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", "The command line to run with sh -c"}}}}},
      {"required", core::json::Value::array({"command"})}});
  return schema;
}

react::tool::descriptor::ToolDefinition BashTool::to_openai_definition() const {
  auto definition = react::tool::descriptor::ToolDefinition::make(name_, description());
  definition.parameters = *shared_schema();
  return definition;
}

ToolResult BashTool::run(const core::json::Value& args) const {
  const core::json::Value* cmd = nullptr;
  if (args.is_object()) {
    auto it = args.find("command");
    if (it != args.end() && it->is_string()) cmd = &*it;
  }
  if (cmd == nullptr) return core::Err{ToolError::Failed("Missing required field: command")};
  const std::string& command = cmd->get_ref<const std::string&>();

  if (workspace_root_) {
    std::string lower = text::to_lower(command);
    for (auto p : kDestructive) {
      if (lower.find(p) != std::string::npos) {
        return core::Err{ToolError::Failed("Destructive command blocked by security policy")};
      }
    }
    for (auto p : kElevated) {
      if (lower.find(p) != std::string::npos) {
        return core::Err{ToolError::Failed("Elevated privilege command blocked by security policy")};
      }
    }
  }

  auto out = run_shell(command, core::rt::CancelToken::current());
  if (!out.ok()) return core::Err{ToolError::Failed(std::move(out).error())};
  core::json::Value v = core::json::Value::object();
  v["stdout"] = core::utf8::lossy(std::move(out->out).text());
  v["stderr"] = core::utf8::lossy(std::move(out->err).text());
  v["exit_code"] = out->exit_code;
  v["success"] = out->exit_code == 0;
  return v;
}

}  // namespace agent::tools::bash
