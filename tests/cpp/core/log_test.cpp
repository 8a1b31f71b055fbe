/*
 * Checks that repeated warnings of one kind are gathered into few lines without losing any count.
 * A recording backend keeps each line with its arrival time; the tests send warnings through a
 * small helper and then add up the numbers in the recorded lines. The first warning of a kind is
 * written at once, later ones wait for the interval to end or for a flush. The recorder is shared
 * by the tests, so each test uses its own kind names.
 */
#include "core/log_summed.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using core::log::Level;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Seen {
  std::string message;
  Steady::time_point at;
};

// Keeps every record, with the time it arrived. Never destroyed: a summed line
// may come from the summing thread at any time.
class Recorder : public core::log::Backend {
 public:
  static Recorder& installed() {
    static auto* r = new Recorder;
    core::log::install(r);
    return *r;
  }
  // Lets through Warn and the levels ordered before it; Debug is refused, which the last test
  // relies on.
  bool enabled(Level level, std::string_view) const override { return level <= Level::Warn; }
  // Runs on the threads that log and on the summing thread, hence the lock. The message is copied
  // so that what is kept does not depend on the caller's record.
  void write(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({std::string(r.message), Steady::now()});
  }
  // Records whose message starts with `prefix`.
  std::vector<Seen> of(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.message.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
  // Polls every 5 ms for up to 30 seconds, and returns false instead of hanging when the lines do
  // not come.
  bool wait_for(const std::string& prefix, std::size_t n) {
    const auto end = Steady::now() + 30s;
    while (Steady::now() < end) {
      if (of(prefix).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

void warn(const std::string& kind, std::uint64_t count) {
  // The kind is captured by copy because the line may be made later, on another thread, after this
  // call has returned.
  TVKO_WARN_SUMMED("core::test", kind, count, [kind](std::uint64_t n) { return kind + " " + std::to_string(n); });
}

std::uint64_t total(const std::vector<Seen>& lines, const std::string& kind) {
  std::uint64_t sum = 0;
  // Skips the kind and the space: for "flood 12" the number starts at 5 + 1 = 6.
  for (const auto& l : lines) sum += std::stoull(l.message.substr(kind.size() + 1));
  return sum;
}

TEST(SummedRecords, OneLineAnIntervalPerKindWithExactCounts) {
  auto& rec = Recorder::installed();
  const auto start = Steady::now();
  // Four threads repeat one kind; another kind counts five at a time.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) warn("flood", 1);
    });
  }
  for (int i = 0; i < 3; ++i) warn("batch", 5);
  for (auto& t : threads) t.join();

  // The first of each kind is written at once, the rest when the interval ends.
  ASSERT_FALSE(rec.of("flood ").empty());
  EXPECT_EQ(rec.of("flood ")[0].message, "flood 1");
  ASSERT_FALSE(rec.of("batch ").empty());
  EXPECT_EQ(rec.of("batch ")[0].message, "batch 5");
  ASSERT_TRUE(rec.wait_for("flood ", 2));
  ASSERT_TRUE(rec.wait_for("batch ", 2));
  // Two lines need not hold the full count, as the sum may spread over more intervals, so this
  // waits until all 4 * 250 = 1000 are in.
  const auto end = Steady::now() + 30s;
  while (total(rec.of("flood "), "flood") < 1000 && Steady::now() < end) std::this_thread::sleep_for(5ms);
  auto flood = rec.of("flood ");
  EXPECT_EQ(total(flood, "flood"), 1000u);
  EXPECT_EQ(rec.of("batch ")[1].message, "batch 10");
  const auto interval = std::chrono::milliseconds(core::log::kSumIntervalMs);
  // One line at the start plus one per full interval passed: after 2.5 intervals at most 3. The
  // clock is read after the lines were collected, so the bound can only be looser, not too tight.
  EXPECT_LE(flood.size(), 1u + static_cast<std::size_t>((Steady::now() - start) / interval));
  for (std::size_t i = 1; i < flood.size(); ++i) EXPECT_GE(flood[i].at - flood[i - 1].at, interval - 50ms);

  // Within the next interval: summed again; after a quiet interval: at once.
  const std::size_t lines = flood.size();
  warn("flood", 1);
  EXPECT_EQ(rec.of("flood ").size(), lines);
  ASSERT_TRUE(rec.wait_for("flood ", lines + 1));
  EXPECT_EQ(rec.of("flood ").back().message, "flood 1");
  // Longer than a whole interval with no warnings, so the next one counts as a first again and is
  // written before the call returns.
  std::this_thread::sleep_for(interval + 100ms);
  warn("flood", 1);
  EXPECT_EQ(rec.of("flood ").size(), lines + 2);
  EXPECT_EQ(total(rec.of("flood "), "flood"), 1002u);
  // Still two lines: a kind with nothing waiting writes no empty sum.
  EXPECT_EQ(rec.of("batch ").size(), 2u);
}

TEST(SummedRecords, FlushWritesWaitingSumsAtOnce) {
  auto& rec = Recorder::installed();
  for (int i = 0; i < 3; ++i) warn("flushed", 2);
  // The first 2 went out at once; the other two calls, 4 in all, wait for the flush.
  ASSERT_EQ(rec.of("flushed ").size(), 1u);
  core::log::flush_sums();
  auto lines = rec.of("flushed ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, "flushed 4");
  core::log::flush_sums();  // nothing left to write
  EXPECT_EQ(rec.of("flushed ").size(), 2u);
}

TEST(SummedRecords, NothingIsKeptForADisabledLevel) {
  auto& rec = Recorder::installed();
  for (int i = 0; i < 3; ++i) {
    // Calls the function directly to pass Debug, as the helper above is bound to the warning
    // level.
    core::log::emit_summed(Level::Debug, "core::test", "x.cpp", 1, "quiet", 1,
                           [](std::uint64_t n) { return "quiet " + std::to_string(n); });
  }
  core::log::flush_sums();
  EXPECT_TRUE(rec.of("quiet ").empty());
}

}  // namespace
