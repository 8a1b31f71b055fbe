#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "cpp/config/support.hpp"
#include "logging/format.hpp"
#include "logging/lib.hpp"

namespace {

using core::log::Level;
using testsupport::make_temp_dir;
using testsupport::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kForks = 50;

// Waits up to `bound` for `pid`; kills it past that. Its wait status, or -1
// when it had to be killed.
int wait_bounded(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return status;
}

// Threads write lines to the log file and the console all the time while the
// process forks: no lock of a sink is held in a child, which logs, flushes
// and exits at once, its line in the file. Runs in a child of its own, as the
// set-up is once per process.
TEST(LogFork, ChildrenForkedWhileThreadsLogFlushAndExit) {
  fs::path home = make_temp_dir("tvko-home");
  std::fflush(nullptr);
  const pid_t harness = ::fork();
  if (harness == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VKO_LOG", "info", 1);
    ::unsetenv("SPDLOG_LEVEL");
    logging::init_tracing();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        const std::string filler(200, 'w');
        for (long i = 0; !stop; ++i) {
          core::log::emit(Level::Info, "agent::test", "/src/w.cpp", t, "busy {} {}", i, filler);
          std::this_thread::sleep_for(200us);
        }
      });
    }
    int hung = 0, failed = 0;
    for (int i = 0; i < kForks && hung == 0; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        core::log::emit(Level::Warn, "agent::test", "/src/c.cpp", 1, "child {} logged", i);
        logging::flush();
        ::_exit(0);
      }
      const int status = wait_bounded(child, 20s);
      if (status < 0) {
        ++hung;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
    }
    stop = true;
    for (auto& w : writers) w.join();
    ::_exit(hung != 0 ? 2 : failed != 0 ? 3 : 0);
  }
  const int status = wait_bounded(harness, 600s);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "the harness hung";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a forked child hung";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Every child's line is in the file (rotated ones included).
  std::string text;
  for (const auto& entry : fs::directory_iterator(home / ".vko" / "log")) text += read_file(entry.path());
  std::vector<int> missing;
  for (int i = 0; i < kForks; ++i) {
    if (text.find(" child " + std::to_string(i) + " logged\n") == std::string::npos) missing.push_back(i);
  }
  EXPECT_EQ(missing, std::vector<int>{});
  fs::remove_all(home);
}

// Threads stamp lines nonstop while the process forks: a child forked while
// one of them is inside the C library's time conversion must still stamp its
// own line and exit.
TEST(LogFork, ChildrenForkedWhileThreadsStampLinesExit) {
  constexpr int kStampForks = 200;
  std::fflush(nullptr);
  const pid_t harness = ::fork();
  if (harness == 0) {
    ::setenv("TZ", "Europe/Berlin", 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> stampers;
    for (int t = 0; t < 2; ++t) {
      stampers.emplace_back([&] {
        logging::format::LineRecord record;
        record.message = "busy";
        std::string out;
        while (!stop) {
          out.clear();
          logging::format::short_format(out, logging::format::Clock::now(), record);
        }
      });
    }
    int hung = 0;
    for (int i = 0; i < kStampForks && hung == 0; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        logging::format::LineRecord record;
        record.message = "child";
        std::string out;
        logging::format::pretty_stdout(out, logging::format::Clock::now(), record);
        ::_exit(out.find("child") != std::string::npos ? 0 : 3);
      }
      const int status = wait_bounded(child, 10s);
      if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
    }
    stop = true;
    for (auto& s : stampers) s.join();
    ::_exit(hung == 0 ? 0 : 2);
  }
  const int status = wait_bounded(harness, 600s);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "the harness hung";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a forked child hung or failed";
}

}  // namespace
