#include "agent/tools/bash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "core/cancel.hpp"
#include "core/file.hpp"
#include "core/spawn.hpp"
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

// Waits for the child; the exit code, or -1 when a signal ended it.
bool reap(pid_t pid, int& code, int& err) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    err = errno;
    return false;
  }
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// The parent pid from /proc/<pid>/stat, or -1.
pid_t parent_of(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[256];  // the name is at most 15 bytes: pid, name and parent fit
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] == '\0' || close[2] == '\0') return -1;
  return static_cast<pid_t>(std::strtol(close + 3, nullptr, 10));  // ") S <ppid>"
}

// Processes whose parent is in `tree` and that are not in it yet.
std::vector<pid_t> children_of(const std::vector<pid_t>& tree) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    pid_t parent = parent_of(e->d_name);
    if (std::find(tree.begin(), tree.end(), parent) == tree.end()) continue;
    if (std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

// Kills `root` and every process below it. The tree is stopped top-down first
// (a stopped process starts no more children), then killed deepest first.
// Processes stay in their process group. Those already handed to another
// parent (their own parent ended) are out of reach.
void kill_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  ::kill(root, SIGSTOP);
  for (;;) {
    auto more = children_of(tree);
    if (more.empty()) break;
    for (pid_t p : more) {
      ::kill(p, SIGSTOP);
      tree.push_back(p);
    }
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGKILL);
}

// The started shell: it and what it started are killed, and it is reaped, if
// the run ends before it does.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill_tree(pid_);
    int code = 0, err = 0;
    reap(pid_, code, err);
  }
  // Waits for the child's end.
  bool wait(int& code, int& err) {
    bool ok = reap(pid_, code, err);
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_;
};

// Starts `sh -c command` with stdin from the null device and stdout/stderr on
// the given pipes; it inherits no other descriptor. The child stays in the
// caller's process group, so a terminal's interrupt reaches it as it reaches
// the program's own children, and it is killed when the thread that started
// it (blocked until it ends) or the whole process goes away. Returns the pid,
// or the spawn error.
core::Result<pid_t, int> start_shell(const std::string& command, int out_w, int err_w) {
  core::spawn::Options options;
  options.argv = {"sh", "-c", command};
  options.stdio[0] = core::spawn::kNull;
  options.stdio[1] = out_w;
  options.stdio[2] = err_w;
  return core::spawn::start_here(options);
}

// Runs `sh -c command` with stdin from the null device; captures both streams.
// A cancelled `cancel` ends the run early with ECANCELED.
core::Result<Output, std::string> run_shell(const std::string& command, core::rt::CancelToken* cancel) {
  if (command.find('\0') != std::string::npos) return core::Err{std::string("nul byte found in provided data")};

  int err = 0;
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err)) return core::Err{core::file::os_error(err)};
  auto started = start_shell(command, out_w.get(), err_w.get());
  if (!started.ok()) return core::Err{core::file::os_error(started.error())};
  Child child(started.value());
  out_w.reset();
  err_w.reset();

  Output result;
  std::array<char, 65536> buf;
  const int cancel_fd = cancel != nullptr ? cancel->fd() : -1;
  // Without a descriptor to wait on, the token is checked every tenth of a second.
  const int wait_ms = cancel != nullptr && cancel_fd < 0 ? 100 : -1;
  pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  Capture* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  int read_error = 0;
  while (open_count > 0 && read_error == 0) {
    if (cancel != nullptr && cancel->cancelled()) {
      read_error = ECANCELED;
      break;
    }
    int n = ::poll(fds, 3, wait_ms);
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

  if (read_error != 0) return core::Err{core::file::os_error(read_error)};  // the child is killed on the way out
  if (!child.wait(result.exit_code, err)) return core::Err{core::file::os_error(err)};
  return result;
}

}  // namespace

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
