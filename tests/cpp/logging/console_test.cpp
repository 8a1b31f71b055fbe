#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "cpp/config/support.hpp"
#include "logging/lib.hpp"
#include "logging/sink.hpp"

namespace {

using core::log::Level;
using testsupport::make_temp_dir;
using testsupport::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRecords = 5000;

// Reads the console copy in order: every record shown must follow the one
// before it, or come right after a note counting exactly the records between.
// The count of records accounted for, shown or left out; -1 on a mismatch.
long account(const std::string& out, std::size_t* notes) {
  const std::string note = " log lines were left out here: the console was not taking them";
  long next = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.rfind("rec ", 0) == 0) {
      if (std::stol(line.substr(4)) != next) return -1;
      ++next;
    } else if (line.find(note) != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0]))) {
      next += std::stol(line);
      ++*notes;
    }
  }
  return next;
}

// A console that takes nothing must not hold up whoever logs: with standard
// output a pipe nobody reads, a child logs far more than the pipe holds and
// carries on. Once the pipe is read, the console copy shows the records in
// order with a note counting those left out; the log file has them all.
TEST(ConsoleCopy, AStuckConsoleHoldsUpNoOneAndCountsWhatItLeftOut) {
  fs::path home = make_temp_dir("tvko-home");
  fs::path done = home / "done";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VKO_LOG", "warn", 1);
    ::unsetenv("SPDLOG_LEVEL");
    logging::init_tracing();
    const std::string filler(1000, 'x');
    for (int i = 0; i < kRecords; ++i) core::log::emit(Level::Warn, "agent::test", "/src/x.cpp", 1, "rec {} {}", i, filler);
    int fd = ::open(done.c_str(), O_WRONLY | O_CREAT, 0600);
    ::close(fd);
    logging::flush();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool finished = fs::exists(done);
  if (!finished) ::kill(pid, SIGKILL);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(finished) << "logging was held up by the console";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::size_t notes = 0;
  EXPECT_EQ(account(out, &notes), kRecords) << out.substr(0, 300);
  EXPECT_GE(notes, 1u);
  EXPECT_LT(out.size(), std::size_t{4} << 20);  // most records were left out

  // The file is written in full, in its own format.
  std::string file = read_file(home / ".vko" / "log" / "vko.log");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = file.find(" WARN [agent::test] x.cpp:1 rec ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kRecords));
  fs::remove_all(home);
}

// Reads what the pipe holds now.
std::string read_now(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void log_line(logging::sink::ConsoleSink& sink, const std::string& text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "t", spdlog::level::warn, text);
  sink.log(msg);
}

// The console written in place never has its own file description changed
// (its flags are shared with the process and its children), keeps its lines
// in order with the process's own writes, follows the descriptor when the
// process points it elsewhere, and never waits when the console is full: the
// writer thread takes over, and the lines come out in order once it is read.
TEST(ConsoleCopy, WritesInPlaceWithoutWaitingOrTouchingTheConsole) {
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  const int console = ::dup(first[1]);
  ASSERT_GE(console, 0);
  {
    auto owned = std::make_unique<logging::sink::ConsoleSink>(console);
    auto& sink = *owned;
    ASSERT_EQ(::write(console, "own 1\n", 6), 6);
    log_line(sink, "rec A");
    ASSERT_EQ(::write(console, "own 2\n", 6), 6);
    log_line(sink, "rec B");
    const std::string in_order = read_now(first[0]);
    const auto a = in_order.find("rec A"), b = in_order.find("rec B");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(in_order.find("own 1"), a);
    EXPECT_LT(a, in_order.find("own 2"));
    EXPECT_LT(in_order.find("own 2"), b);
    EXPECT_EQ(::fcntl(console, F_GETFL) & O_NONBLOCK, 0);

    ASSERT_EQ(::dup2(second[1], console), console);
    log_line(sink, "rec C");
    EXPECT_NE(read_now(second[0]).find("rec C"), std::string::npos);
    EXPECT_EQ(read_now(first[0]), "");

    // Fill the console, then log from a thread: it must come back.
    const int filler = ::open(("/proc/self/fd/" + std::to_string(second[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    std::atomic<bool> returned{false};
    std::thread logger([&] {
      for (int i = 0; i < 200; ++i) log_line(sink, "rec " + std::to_string(i));
      returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::string out;
    if (!returned) {
      // Unblock it before failing, so the test ends.
      char buf[65536];
      while (!returned) {
        if (::read(second[0], buf, sizeof buf) <= 0) break;
      }
    }
    logger.join();
    ASSERT_TRUE(returned) << "logging waited for a full console";
    EXPECT_EQ(::fcntl(console, F_GETFL) & O_NONBLOCK, 0);
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(second[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    });
    sink.flush();
    owned.reset();  // its own descriptor on the console goes with its writer
    ::close(console);
    ::close(second[1]);
    reader.join();
    const auto start = out.find("rec 0");
    ASSERT_NE(start, std::string::npos);
    std::size_t notes = 0;
    EXPECT_EQ(account(out.substr(start), &notes), 200) << out.substr(0, 300);
    EXPECT_EQ(notes, 0u);
  }
  ::close(first[0]);
  ::close(first[1]);
  ::close(second[0]);
}

}  // namespace
