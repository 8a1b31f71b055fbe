// Child processes: what they inherit, how a start fails, and how long they live.
#include "core/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

}  // namespace
