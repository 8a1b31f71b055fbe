#include "agent/tools/bash.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "agent/text.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace agent::tools::bash {
namespace {

using react::tool::error::ToolError;
using react::tool::registry::ToolResult;

constexpr std::array<std::string_view, 12> kDestructive = {
    "rm -rf", "rm -r", "rm -f", "del ", "format", "mkfs", "dd if=", "shred",
    "git push --force", "git push -f", "git reset --hard", "git clean -fd"};
constexpr std::array<std::string_view, 7> kElevated = {
    "sudo", "su -", "chmod 777", "chown root", "kill -9", "killall", ":(){ :|:& };:"};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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

struct Output {
  std::string out, err;
  int exit_code = 0;
};

// Runs `sh -c command` with stdin from the null device; captures both streams.
core::Result<Output, std::string> run_shell(const std::string& command) {
  if (command.find('\0') != std::string::npos) return core::Err{std::string("nul byte found in provided data")};

  int err = 0;
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err)) return core::Err{os_error(err)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // own process group
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string sh = "sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Err{os_error(rc)};
  out_w.reset();
  err_w.reset();

  Output result;
  std::array<char, 65536> buf;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  int read_error = 0;
  while (open_count > 0 && read_error == 0) {
    int n = ::poll(fds, 2, -1);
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

  if (read_error != 0) {
    // The pipes failed: end the whole group rather than leave it running.
    ::kill(-pid, SIGKILL);
    int ignored_code = 0, ignored_err = 0;
    reap(pid, ignored_code, ignored_err);
    return core::Err{os_error(read_error)};
  }
  if (!reap(pid, result.exit_code, err)) return core::Err{os_error(err)};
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

ToolResult BashTool::run(const core::json::Value& args) const {
  const core::json::Value* cmd = nullptr;
  if (args.is_object()) {
    auto it = args.find("command");
    if (it != args.end() && it->is_string()) cmd = &*it;
  }
  if (cmd == nullptr) return core::Err{ToolError::failed("Missing required field: command")};
  const std::string& command = cmd->get_ref<const std::string&>();

  if (workspace_root_) {
    std::string lower = text::to_lower(command);
    for (auto p : kDestructive) {
      if (lower.find(p) != std::string::npos) {
        return core::Err{ToolError::failed("Destructive command blocked by security policy")};
      }
    }
    for (auto p : kElevated) {
      if (lower.find(p) != std::string::npos) {
        return core::Err{ToolError::failed("Elevated privilege command blocked by security policy")};
      }
    }
  }

  auto out = run_shell(command);
  if (!out.ok()) return core::Err{ToolError::failed(std::move(out).error())};
  core::json::Value v = core::json::Value::object();
  v["stdout"] = core::utf8::lossy(out->out);
  v["stderr"] = core::utf8::lossy(out->err);
  v["exit_code"] = out->exit_code;
  v["success"] = out->exit_code == 0;
  return v;
}

}  // namespace agent::tools::bash
