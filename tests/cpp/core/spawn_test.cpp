// Child processes: what they inherit, how a start fails, and how long they live.
#include "core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace spawn = core::spawn;

// A pipe; both ends closed with the object.
struct Pipe {
  Pipe(int flags = O_CLOEXEC) { EXPECT_EQ(::pipe2(fds, flags), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether `pid` has ended within `limit` (reaped if so).
bool ended_within(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Spawn, ChildInheritsOnlyItsStandardStreams) {
  Pipe leaked(0);  // inheritable, as a host program may leave one
  Pipe out;
  spawn::Options options;
  // The shell lists its own descriptors; the one the listing read through
  // is closed by the time the loop looks at it.
  options.argv = {"sh", "-c", "cd /proc/$$/fd && for fd in *; do [ -e $fd ] && printf '%s ' $fd; done; exit 0"};
  options.stdio[0] = spawn::kNull;
  options.stdio[1] = out.fds[1];
  auto started = spawn::start_here(options);
  ASSERT_TRUE(started.ok()) << started.error();
  out.close_write();
  EXPECT_EQ(out.read_all(), "0 1 2 ");
  int status = wait_exit(started.value().pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Spawn, StandardStreamsAreThoseAsked) {
  Pipe out, err, in;
  spawn::Options options;
  options.argv = {"sh", "-c", "read line; echo \"out $line\"; echo err >&2; exit 3"};
  options.stdio[0] = in.fds[0];
  options.stdio[1] = out.fds[1];
  options.stdio[2] = err.fds[1];
  auto started = spawn::start_owned(options);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_EQ(::write(in.fds[1], "hi\n", 3), 3);
  out.close_write();
  err.close_write();
  EXPECT_EQ(out.read_all(), "out hi\n");
  EXPECT_EQ(err.read_all(), "err\n");
  int status = wait_exit(started.value().pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST(Spawn, ExecErrorIsReturned) {
  for (auto start : {&spawn::start_here, &spawn::start_owned}) {
    spawn::Options options;
    options.argv = {"tvko-no-such-program-here"};
    auto started = start(options);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), ENOENT);
  }
}

TEST(Spawn, OwnGroup) {
  Pipe out;
  spawn::Options options;
  options.argv = {"sh", "-c", "cut -d' ' -f5 /proc/$$/stat"};
  options.stdio[1] = out.fds[1];
  options.own_group = true;
  auto started = spawn::start_owned(options);
  ASSERT_TRUE(started.ok()) << started.error();
  out.close_write();
  EXPECT_EQ(std::stol(out.read_all()), static_cast<long>(started.value().pid()));
  wait_exit(started.value().pid());
}

// A child started from a thread that then ends: start_here ties the child's
// life to that thread; start_owned to the process.
TEST(Spawn, ThreadThatAskedMayEnd) {
  struct Case {
    core::Result<spawn::Process, int> (*start)(const spawn::Options&);
    bool lives_on;
  };
  for (Case c : {Case{&spawn::start_owned, true}, Case{&spawn::start_here, false}}) {
    pid_t pid = -1;
    std::thread([&] {
      spawn::Options options;
      options.argv = {"sleep", "30"};
      auto started = c.start(options);
      ASSERT_TRUE(started.ok()) << started.error();
      pid = started.value().pid();
    }).join();
    ASSERT_GT(pid, 0);
    int status = 0;
    if (c.lives_on) {
      EXPECT_FALSE(ended_within(pid, std::chrono::milliseconds(500), status));
      ::kill(pid, SIGKILL);
      status = wait_exit(pid);
    } else {
      ASSERT_TRUE(ended_within(pid, std::chrono::seconds(10), status));
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

// The status of a process is read, and it is signalled, through its
// descriptor; once someone else reaped it, its status is lost and nothing is
// sent to its group.
TEST(Spawn, ChildIsKnownByItsDescriptor) {
  for (auto start : {&spawn::start_here, &spawn::start_owned}) {
    spawn::Options options;
    options.argv = {"sh", "-c", "exit 3"};
    auto started = start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    spawn::Process p = std::move(started).value();
    ASSERT_GE(p.fd(), 0);
    EXPECT_EQ(::fcntl(p.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_TRUE(p.wait_ended(10000));
    auto look = p.look();
    EXPECT_EQ(look.state, spawn::Process::State::Ended);
    EXPECT_EQ(look.code, CLD_EXITED);
    EXPECT_EQ(look.status, 3);
    EXPECT_EQ(p.reap(), std::optional<int>(3));
    EXPECT_EQ(p.look().state, spawn::Process::State::Reaped);

    options.argv = {"sleep", "30"};
    options.own_group = true;
    auto sleeping = start(options);
    ASSERT_TRUE(sleeping.ok());
    spawn::Process s = std::move(sleeping).value();
    EXPECT_EQ(s.look().state, spawn::Process::State::Running);
    EXPECT_FALSE(s.ended());
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_ended(10000));
    int status = wait_exit(s.pid());  // reaped by someone else
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(s.look().state, spawn::Process::State::Reaped);
    EXPECT_EQ(s.reap(), std::nullopt);
    EXPECT_FALSE(s.signal_group(0));
  }
}

// Reads the first line of `path` as a pid (0 until it is there).
pid_t pid_in(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 && buf[n - 1] == '\n' ? static_cast<pid_t>(std::atol(buf)) : 0;
}

// Whether `pid` runs (neither gone nor a zombie).
bool running(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' && close[2] != 'Z';
}

// Ending a session reaches each process still in it, whatever group it moved
// to (coreutils timeout leads a group of its own), and none that left it.
TEST(Spawn, EndSessionReachesEveryGroupOfTheSessionOnly) {
  char dir[] = "/tmp/tvko-session-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  spawn::Options options;
  options.argv = {"sh", "-c",
                  "timeout 100 sleep 30 & echo $! > \"$0/grouped.tmp\"; mv \"$0/grouped.tmp\" \"$0/grouped\"; "
                  "setsid sleep 30 & echo $! > \"$0/apart.tmp\"; mv \"$0/apart.tmp\" \"$0/apart\"; wait",
                  d};
  options.stdio[0] = spawn::kNull;
  options.own_session = true;
  auto started = spawn::start_here(options);
  ASSERT_TRUE(started.ok()) << started.error();
  spawn::Process shell = std::move(started).value();
  pid_t grouped = 0, apart = 0;
  for (int i = 0; i < 1000 && (grouped == 0 || apart == 0); ++i) {
    grouped = pid_in(d + "/grouped");
    apart = pid_in(d + "/apart");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(grouped > 0 && apart > 0);
  // timeout has moved to a group of its own by the time its sleep runs.
  for (int i = 0; i < 1000 && ::getpgid(grouped) != grouped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::getpgid(grouped), grouped);
  spawn::end_session(shell);
  ASSERT_TRUE(shell.wait_ended(10000));
  EXPECT_EQ(shell.reap(), std::optional<int>(-1));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !running(grouped);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "a process of the session in another group was left running";
  EXPECT_TRUE(running(apart)) << "a process that left the session was ended";
  ::kill(apart, SIGKILL);
  std::filesystem::remove_all(d);
}

}  // namespace
