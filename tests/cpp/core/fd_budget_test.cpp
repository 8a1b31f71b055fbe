// The descriptor budget: half the soft limit, takers waiting in order, a
// cancel that ends a wait.
#include "core/fd_budget.hpp"

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace fd_budget = core::fd_budget;

// Sets the soft descriptor limit for the test's duration.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(FdBudget, HalfTheSoftLimit) {
  {
    SoftLimit limit(1024);
    EXPECT_EQ(fd_budget::half_soft_limit(), 512);
  }
  SoftLimit tiny(6);
  EXPECT_EQ(fd_budget::half_soft_limit(), 8);
}

TEST(FdBudget, TakersBeyondTheBoundWaitInOrder) {
  SoftLimit limit(64);  // 32 descriptors
  fd_budget::Budget budget;
  ASSERT_TRUE(budget.take(30, nullptr));
  std::vector<int> order;
  std::mutex m;
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&, i] {
      ASSERT_TRUE(budget.take(20, nullptr));  // one at a time: two exceed the bound
      {
        std::lock_guard lock(m);
        order.push_back(i);
      }
      budget.give(20);
    });
    std::this_thread::sleep_for(50ms);  // each in line before the next
  }
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());
  }
  budget.give(30);
  for (auto& t : takers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // A take larger than the bound goes through once nothing is held.
  EXPECT_TRUE(budget.take(100, nullptr));
  budget.give(100);
}

TEST(FdBudget, CancelEndsTheWaitAndLetsTheNextIn) {
  SoftLimit limit(64);
  fd_budget::Budget budget;
  ASSERT_TRUE(budget.take(30, nullptr));
  core::rt::CancelToken token;
  std::atomic<int> first{-1}, second{-1};
  std::thread a([&] { first = budget.take(20, &token) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  std::thread b([&] { second = budget.take(2, nullptr) ? 1 : 0; });  // fits, but waits behind `a`
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first.load(), -1);
  EXPECT_EQ(second.load(), -1);
  token.cancel();
  a.join();
  b.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
  // A cancelled token takes nothing when it would have to wait.
  EXPECT_FALSE(budget.take(20, &token));
  budget.give(32);
}

TEST(FdBudget, ARaisedLimitLetsWaitingTakersInWithoutAGive) {
  // The program raises its soft limit while takers wait and nothing is given
  // back: they get in within the recheck period, not at the next give.
  SoftLimit limit(64);  // 32 descriptors
  fd_budget::Budget budget;
  ASSERT_TRUE(budget.take(30, nullptr));
  std::atomic<int> in{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      if (budget.take(10, nullptr)) ++in;
    });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(in.load(), 0);
  SoftLimit raised(1024);  // 512 descriptors
  const auto raised_at = std::chrono::steady_clock::now();
  for (auto& t : takers) t.join();
  EXPECT_EQ(in.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - raised_at, 2s);  // not for ever: nothing is given back
  EXPECT_TRUE(budget.try_take(1));
  budget.give(61);
}

TEST(FdBudget, AStartOutOfDescriptorsTriesAgainWithoutAGive) {
  // A start that met EMFILE waits for a give, or looks again soon without
  // one (the program may have closed descriptors); a cancel ends that.
  fd_budget::Budget budget;
  core::rt::CancelToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(budget.wait_for_give(&token));  // nothing held, nothing given: back all the same
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(budget.wait_for_give(nullptr));  // with no cancel and none held it could wait for ever
  token.cancel();
  EXPECT_FALSE(budget.wait_for_give(&token));
}

TEST(FdBudget, TakesThatCannotWaitAreCountedAndListenersHearEveryGive) {
  SoftLimit limit(64);  // 32 descriptors
  fd_budget::Budget budget;
  std::atomic<int> heard{0};
  budget.on_give([&] { ++heard; });
  budget.take_now(40);  // beyond the bound: counted all the same
  EXPECT_EQ(budget.held(), 40u);
  EXPECT_FALSE(budget.try_take(1));
  budget.give(20);
  EXPECT_EQ(heard.load(), 1);
  EXPECT_TRUE(budget.try_take(12));
  EXPECT_FALSE(budget.try_take(1));
  budget.give(32);
  EXPECT_EQ(heard.load(), 2);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
