#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <gtest/gtest.h>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"

namespace {
// Exceptions thrown anywhere in this binary (counted by the hook below).
std::atomic<long> g_throws{0};
}  // namespace

// Counts every exception raised (thrown, or rethrown from an exception_ptr),
// then raises it as usual.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
  g_throws.fetch_add(1, std::memory_order_relaxed);
  using Real = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  return real(e);
}

namespace {

using namespace std::chrono_literals;
namespace rt = core::rt;
using rt::Task;

// Runs `f` on a thread of its own and waits at most `limit` for it, so a
// deadlock fails the test instead of hanging it. The thread is left behind
// if it never ends.
template <class F>
bool finishes_within(std::chrono::milliseconds limit, F f) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done, f = std::move(f)]() mutable {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

// Polls `pred` until it holds or `limit` passes.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records how a task ended: normally or by cancellation.
struct Ending {
  std::promise<std::string> how;
  std::future<std::string> fut = how.get_future();
  std::string wait(std::chrono::milliseconds limit = 5s) {
    return fut.wait_for(limit) == std::future_status::ready ? fut.get() : "still running";
  }
};

Task<std::string> sleep_then(std::chrono::milliseconds d, std::string value, Ending* ending = nullptr) {
  try {
    co_await rt::sleep(d);
  } catch (const boost::system::system_error&) {
    if (ending) ending->how.set_value("cancelled");
    throw;
  }
  if (ending) ending->how.set_value("finished");
  co_return value;
}

TEST(Runtime, SpawnAndJoin) {
  auto h = rt::spawn([]() -> Task<int> {
    EXPECT_TRUE(rt::on_worker_thread());
    co_return 42;
  }());
  auto out = rt::block_on(h.join());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), 42);
  EXPECT_FALSE(rt::on_worker_thread());

  auto hv = rt::spawn([]() -> Task<void> { co_return; }());
  EXPECT_TRUE(rt::block_on(hv.join()).ok());

  auto hp = rt::spawn([]() -> Task<int> {
    co_await rt::sleep(1ms);
    throw core::Panic("boom");
  }());
  auto bad = rt::block_on(hp.join());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(rt::describe(bad.error()), "task panicked: boom");
  EXPECT_FALSE(rt::is_cancellation(bad.error()));
  EXPECT_THROW(std::move(bad).get(), core::Panic);
}

TEST(Runtime, SpawnFromAWorkerDoesNotRunTheTaskInline) {
  // The spawner holds a plain mutex that the new task takes: had the task
  // started on the spawner's stack, it would deadlock here.
  const bool done = finishes_within(10s, [] {
    auto out = rt::block_on(rt::spawn([]() -> Task<bool> {
                              std::mutex m;
                              std::atomic<bool> started{false};
                              rt::JoinHandle<void> inner;
                              {
                                std::lock_guard lock(m);
                                inner = rt::spawn([](std::mutex& m, std::atomic<bool>& started) -> Task<void> {
                                  std::lock_guard lock(m);
                                  started = true;
                                  co_return;
                                }(m, started));
                                if (started) co_return false;
                              }
                              co_return (co_await inner.join()).ok() && started;
                            }())
                                .join());
    EXPECT_TRUE(out.ok() && out.value());
  });
  EXPECT_TRUE(done) << "spawn ran the task on the spawner's stack";
}

TEST(Runtime, DroppingTheHandleAbortsASleepingTask) {
  Ending ending;
  {
    auto h = rt::spawn(sleep_then(30s, "late", &ending));
    std::this_thread::sleep_for(20ms);  // let it reach its sleep
  }
  EXPECT_EQ(ending.wait(), "cancelled");

  // A detached task runs on.
  Ending detached;
  rt::spawn(sleep_then(10ms, "x", &detached)).detach();
  EXPECT_EQ(detached.wait(), "finished");

  // Move-assigning over a handle aborts the task it held.
  Ending replaced;
  auto h = rt::spawn(sleep_then(30s, "late", &replaced));
  std::this_thread::sleep_for(20ms);
  h = rt::spawn(sleep_then(1ms, "new"));
  EXPECT_EQ(replaced.wait(), "cancelled");
  EXPECT_EQ(rt::block_on(h.join()).value(), "new");
}

TEST(Runtime, TimeoutFiresAndCancels) {
  Ending ending;
  auto r = rt::block_on(rt::timeout(50ms, sleep_then(30s, "late", &ending)));
  EXPECT_FALSE(r.has_value());
  // The task was cancelled (and ended) before the time-out returned.
  EXPECT_EQ(ending.wait(0ms), "cancelled");

  auto fast = rt::block_on(rt::timeout(5s, sleep_then(1ms, "fast")));
  EXPECT_EQ(fast, std::optional<std::string>("fast"));

  EXPECT_FALSE(rt::block_on(rt::timeout(20ms, rt::sleep(30s))));
  EXPECT_TRUE(rt::block_on(rt::timeout(5s, rt::sleep(1ms))));
}

Task<int> value_now(int v) { co_return v; }
Task<void> nothing() { co_return; }
// Ends after a trip through the scheduler, so a race is running when it ends.
Task<int> value_later(int v) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return v;
}
Task<int> fails_now() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Runtime, TimeoutThatIsNotReachedThrowsNothing) {
  ASSERT_EQ(rt::block_on(rt::timeout(5s, value_now(1))), std::optional<int>(1));  // warm up
  const long probe = g_throws.load();
  try {
    throw std::runtime_error("probe");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(g_throws.load(), probe + 1);  // the hook sees throws
  const long before = g_throws.load();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(rt::block_on(rt::timeout(5s, value_now(i))), std::optional<int>(i));
    EXPECT_TRUE(rt::block_on(rt::timeout(5s, nothing())));
    EXPECT_EQ(rt::block_on(rt::timeout(5s, value_later(i))), std::optional<int>(i));
    EXPECT_EQ(rt::block_on(rt::timeout(5s, sleep_then(1ms, "slept"))), std::optional<std::string>("slept"));
  }
  EXPECT_EQ(g_throws.load() - before, 0);
}

TEST(Runtime, TimeoutPassesOnWhatTheTaskThrows) {
  EXPECT_THROW(rt::block_on(rt::timeout(5s, fails_now())), std::runtime_error);
}

TEST(Runtime, EarlierDeadlineFiresWhileALaterOneIsPending) {
  // A long time-out arms the shared timer first; a short one must still fire
  // at its own time, both while the long one waits and after it left.
  Ending long_end;
  auto long_wait = rt::spawn(rt::timeout(1h, sleep_then(2h, "late", &long_end)));
  EXPECT_TRUE(finishes_within(10s, [] { EXPECT_FALSE(rt::block_on(rt::timeout(20ms, rt::sleep(2h)))); }));
  long_wait.abort();
  EXPECT_EQ(long_end.wait(), "cancelled");  // the caller's cancellation reaches the guarded task
  EXPECT_TRUE(finishes_within(10s, [] { EXPECT_FALSE(rt::block_on(rt::timeout(20ms, rt::sleep(2h)))); }));
}

TEST(Runtime, ManyDeadlinesFireEachInTime) {
  std::vector<rt::JoinHandle<std::optional<std::string>>> waits;
  std::vector<Ending> ends(20);
  for (int i = 0; i < 20; ++i) {
    const auto limit = std::chrono::milliseconds(i % 2 == 0 ? 10 + i : 2h / 1ms);
    waits.push_back(rt::spawn(rt::timeout(limit, sleep_then(i % 4 == 1 ? 1ms : 2h, "v", &ends[i]))));
  }
  for (int i = 0; i < 20; ++i) {
    if (i % 4 == 3) continue;  // a long sleep under a long deadline: still waiting
    auto out = rt::block_on(rt::timeout(10s, waits[i].join()));
    if (i % 2 == 0) {  // short deadlines cut their sleeps short
      ASSERT_TRUE(out.has_value()) << i;
      EXPECT_TRUE(out->ok()) << i;
      EXPECT_FALSE(out->value().has_value()) << i;
      EXPECT_EQ(ends[i].wait(), "cancelled") << i;
    } else if (i % 4 == 1) {  // quick sleeps under long deadlines finish
      ASSERT_TRUE(out.has_value()) << i;
      EXPECT_EQ(out->value(), std::optional<std::string>("v")) << i;
    }
  }
  for (int i = 3; i < 20; i += 4) EXPECT_EQ(ends[i].wait(0ms), "still running") << i;
  // Cancelling the callers reaches the tasks under their pending deadlines;
  // they end before their endings go away.
  for (int i = 3; i < 20; i += 4) {
    waits[i].abort();
    EXPECT_EQ(ends[i].wait(), "cancelled") << i;
  }
}

TEST(Runtime, OverflowingDurationsMeanNoDeadline) {
  EXPECT_FALSE(rt::deadline_after(std::chrono::hours::max()).has_value());
  EXPECT_FALSE(rt::deadline_after(rt::Clock::duration::max()).has_value());
  EXPECT_FALSE(rt::deadline_after(std::chrono::seconds::max()).has_value());
  EXPECT_TRUE(rt::deadline_after(1s).has_value());
  EXPECT_TRUE(rt::deadline_after(-1s).has_value());  // already due

  EXPECT_EQ(rt::block_on(rt::timeout(std::chrono::hours::max(), sleep_then(30ms, "done"))), "done");
  EXPECT_EQ(rt::block_on(rt::timeout(rt::Clock::duration::max(), sleep_then(30ms, "done"))), "done");
  EXPECT_TRUE(rt::block_on(rt::timeout(std::chrono::seconds::max(), rt::sleep(10ms))));
  // An endless sleep still ends when cancelled.
  EXPECT_FALSE(rt::block_on(rt::timeout(20ms, rt::sleep(std::chrono::hours::max()))));
}

// A time-out nested in another; names the one that cut the sleep short, then
// awaits more work to show the caller itself was not left cancelled.
Task<std::string> nested_timeouts(std::chrono::milliseconds outer, std::chrono::milliseconds inner, Ending* ending) {
  auto guarded = rt::timeout(inner, sleep_then(2h, "late", ending));
  auto wrapped = rt::timeout(outer, std::move(guarded));
  auto got = co_await std::move(wrapped);
  auto more = sleep_then(1ms, "went on");
  auto after = co_await std::move(more);
  if (!got) co_return "outer, " + after;
  if (!*got) co_return "inner, " + after;
  co_return **got + ", " + after;
}

TEST(Runtime, TimeoutLeavesTheCallerFreeToGoOn) {
  const auto never = std::chrono::milliseconds::max();  // beyond the clock: no deadline
  struct Case {
    std::chrono::milliseconds outer, inner;
    std::string want;
  };
  const Case cases[] = {
      {20ms, 1h, "outer, went on"},
      {1h, 20ms, "inner, went on"},
      {never, 20ms, "inner, went on"},
  };
  for (const auto& c : cases) {
    // Under block_on the caller has no cancellation of its own; a spawned
    // task's has, and a time-out must hand it back untouched.
    Ending blocked;
    EXPECT_EQ(rt::block_on(nested_timeouts(c.outer, c.inner, &blocked)), c.want);
    EXPECT_EQ(blocked.wait(0ms), "cancelled") << c.want;
    Ending spawned;
    auto out = rt::block_on(rt::spawn(nested_timeouts(c.outer, c.inner, &spawned)).join());
    ASSERT_TRUE(out.ok()) << c.want << ": " << rt::describe(out.error());
    EXPECT_EQ(out.value(), c.want);
    EXPECT_EQ(spawned.wait(0ms), "cancelled") << c.want;
  }

  // After a time-out the caller's own cancellation still reaches what it
  // awaits next.
  Ending cut, next;
  std::atomic<bool> waiting{false};
  auto h = rt::spawn([](Ending* cut, Ending* next, std::atomic<bool>* waiting) -> Task<bool> {
    auto timed = rt::timeout(20ms, sleep_then(2h, "late", cut));
    auto got = co_await std::move(timed);
    auto sleeping = sleep_then(2h, "late", next);
    *waiting = true;  // the abort below runs once this handler has suspended
    co_await std::move(sleeping);
    co_return got.has_value();
  }(&cut, &next, &waiting));
  EXPECT_EQ(cut.wait(), "cancelled");
  ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
  h.abort();
  EXPECT_EQ(next.wait(), "cancelled");
}

TEST(Runtime, TaskEndingAsItsDeadlinePassesKeepsItsValue) {
  // The task holds its worker past its deadline, until the timer has cut
  // short a later deadline (so it has taken this one too), then ends: the
  // cancellation comes too late to reach it, and its value is kept.
  std::atomic<bool> running{false}, later_fired{false};
  auto first = rt::spawn([](std::atomic<bool>& running, std::atomic<bool>& later_fired) -> Task<std::optional<int>> {
    auto holds = [](std::atomic<bool>& running, std::atomic<bool>& later_fired) -> Task<int> {
      running = true;
      const auto limit = rt::Clock::now() + 10s;
      while (!later_fired && rt::Clock::now() < limit) std::this_thread::yield();
      co_return later_fired ? 7 : -1;
    }(running, later_fired);
    auto timed = rt::timeout(5ms, std::move(holds));
    co_return co_await std::move(timed);
  }(running, later_fired));
  ASSERT_TRUE(wait_until([&] { return running.load(); }));
  EXPECT_FALSE(rt::block_on(rt::timeout(5ms, rt::sleep(2h))));
  later_fired = true;
  auto out = rt::block_on(rt::timeout(10s, first.join()));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok());
  EXPECT_EQ(out->value(), std::optional<int>(7));

  // The same race many times over, with the task's end and the deadline
  // close together: either outcome, and the caller always goes on.
  for (int i = 0; i < 300; ++i) {
    auto raced = rt::block_on([](int i) -> Task<std::string> {
      auto timed = rt::timeout(std::chrono::microseconds(i % 50), value_later(i));
      auto got = co_await std::move(timed);
      auto more = sleep_then(0ms, "on");
      auto after = co_await std::move(more);
      co_return (got ? std::to_string(*got) : std::string("none")) + " " + after;
    }(i));
    EXPECT_TRUE(raced == std::to_string(i) + " on" || raced == "none on") << raced;
  }
}

// A blocking job that waits (at most ten seconds) for its call to be cancelled.
std::string wait_for_cancel() {
  auto* token = rt::CancelToken::current();
  if (token == nullptr) return "no token";
  pollfd p{token->fd(), POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1 && token->cancelled() ? "saw cancel" : "timed out";
}

TEST(RunCancellable, CancellingTheCallerReachesTheJob) {
  EXPECT_EQ(rt::CancelToken::current(), nullptr);
  // Undisturbed, the job's value comes back and its token is never tripped.
  auto plain = rt::block_on(rt::run_cancellable([] {
    auto* token = rt::CancelToken::current();
    return token != nullptr && !token->cancelled() ? 7 : -1;
  }));
  EXPECT_EQ(plain, 7);
  EXPECT_THROW(rt::block_on(rt::run_cancellable([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);

  // Aborting the task: the job sees it at once, and the task ends as
  // cancelled only after the job has returned.
  std::promise<std::string> seen;
  auto fut = seen.get_future();
  auto h = rt::spawn([](std::promise<std::string>& seen) -> Task<void> {
    auto job = rt::run_cancellable([&seen] { seen.set_value(wait_for_cancel()); });
    co_await std::move(job);
  }(seen));
  std::this_thread::sleep_for(50ms);
  const auto start = rt::Clock::now();
  h.abort();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "saw cancel");
  EXPECT_LT(rt::Clock::now() - start, 2s);

  // A time-out cancels the same way; the job has ended by the time it returns.
  std::atomic<bool> returned{false};
  auto timed = rt::block_on(rt::timeout(50ms, rt::run_cancellable([&returned] {
    auto how = wait_for_cancel();
    returned = true;
    return how;
  })));
  EXPECT_FALSE(timed.has_value());
  EXPECT_TRUE(returned);

  // A token cancelled before its descriptor is asked for still shows it.
  rt::CancelToken early;
  early.cancel();
  pollfd p{early.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(rt::CancelToken::current(), nullptr);
}

// A job that blocks until `open` is set, counting itself in.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void pass() {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 10s, [this] { return open; });
  }
  bool wait_inside(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(Blocking, JobsRunOffTheWorkersWhichStayFree) {
  // Both ways of running a blocking job keep it off the workers: more blocked
  // jobs than workers still leave the workers to run other tasks.
  Gate gate;
  std::atomic<int> on_worker{0};
  std::vector<rt::JoinHandle<void>> hs;
  const int n = static_cast<int>(rt::worker_count()) + 2;
  for (int i = 0; i < n; ++i) {
    hs.push_back(rt::spawn([](Gate& g, std::atomic<int>& w, bool cancellable) -> Task<void> {
      auto job = [&g, &w] {
        if (rt::on_worker_thread()) ++w;
        if (rt::CancelToken::current() == nullptr) ++w;
        g.pass();
      };
      if (cancellable) {
        co_await rt::run_cancellable(job);
      } else {
        co_await rt::blocking(job);
      }
    }(gate, on_worker, i % 2 == 0)));
  }
  ASSERT_TRUE(gate.wait_inside(n));
  EXPECT_TRUE(finishes_within(5000ms, [] { EXPECT_EQ(rt::block_on(sleep_then(1ms, "free")), "free"); }));
  gate.release();
  for (auto& h : hs) EXPECT_TRUE(rt::block_on(h.join()).ok());
  EXPECT_EQ(on_worker, 0);
  EXPECT_GE(rt::blocking_pool_limit(), 64u);
}

TEST(Blocking, ACancelledWaiterGoesAtOnceAndTheJobRunsOn) {
  // A time-out cancels the waiter, which ends while the job still blocks; the
  // job's token shows the cancellation, and the job finishes by itself later.
  Gate gate;
  std::atomic<bool> saw_cancel{false};
  std::promise<void> finished;
  auto fut = finished.get_future();
  auto h = rt::spawn([](Gate& g, std::atomic<bool>& saw, std::promise<void>& fin) -> Task<bool> {
    auto job = rt::blocking([&g, &saw, &fin] {
      auto* token = rt::CancelToken::current();
      g.pass();
      saw = token->cancelled();
      fin.set_value();
      return 1;
    });
    auto r = co_await rt::timeout(20ms, std::move(job));
    co_return r.has_value();
  }(gate, saw_cancel, finished));
  auto out = rt::block_on(rt::timeout(5s, h.join()));
  ASSERT_TRUE(out.has_value()) << "the waiter stayed for the job";
  ASSERT_TRUE(out->ok());
  EXPECT_FALSE(out->value());
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  gate.release();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(saw_cancel);
}

TEST(Channel, ReceiverDrainsAfterSendersAreGone) {
  auto [tx, rx] = rt::channel<int>(4);
  auto tx2 = tx;
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(rt::block_on(tx.send(2)));
  tx = rt::Sender<int>();
  EXPECT_TRUE(tx2.try_send(3));  // one sender left: still open
  tx2 = rt::Sender<int>();
  EXPECT_EQ(rt::block_on(rx.recv()), 1);
  EXPECT_EQ(rt::block_on(rx.recv()), 2);
  EXPECT_EQ(rt::block_on(rx.recv()), 3);
  EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
}

TEST(Channel, OpenWhileASenderLives) {
  auto [tx, rx] = rt::channel<int>(2);
  // Nothing sent and a sender alive: recv waits (and the wait is cancellable).
  auto r = rt::block_on(rt::timeout(30ms, rx.recv()));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(tx.try_send(5));
  EXPECT_EQ(rt::block_on(rx.recv()), 5);
}

TEST(Channel, SendFailsAfterReceiverIsGone) {
  auto [tx, rx] = rt::channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  // A sender waiting for room is released when the receiver goes.
  auto blocked = rt::spawn(tx.send(2));
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  auto out = rt::block_on(blocked.join());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.value());
  EXPECT_FALSE(rt::block_on(tx.send(3)));
  EXPECT_FALSE(tx.try_send(4));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, FullChannelHoldsTheSenderBack) {
  auto [tx, rx] = rt::channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_FALSE(rt::block_on(rt::timeout(30ms, tx.send(2))).has_value());
  EXPECT_EQ(rt::block_on(rx.recv()), 1);
  EXPECT_TRUE(rt::block_on(tx.send(3)));
  EXPECT_EQ(rt::block_on(rx.recv()), 3);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  rt::AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> queued{0};
  std::vector<rt::JoinHandle<void>> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.push_back(rt::spawn([](rt::AsyncMutex& m, int i, std::mutex& om, std::vector<int>& order,
                                   std::atomic<int>& queued) -> Task<void> {
      auto locking = m.lock();  // takes its place in line here
      ++queued;
      auto g = co_await std::move(locking);
      {
        std::lock_guard lock(om);
        order.push_back(i);
      }
      co_await rt::sleep(1ms);  // hold it across a suspension
    }(m, i, order_mutex, order, queued)));
    // Waiter i is in line before waiter i+1 starts.
    ASSERT_TRUE(wait_until([&] { return queued.load() == i + 1; })) << "waiter " << i;
  }
  held.unlock();
  for (auto& w : waiters) EXPECT_TRUE(rt::block_on(w.join()).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
  // In line: one waiter that times out, then the second, then one that is
  // aborted; the two that leave must pass the lock on to the second.
  rt::AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::atomic<int> queued{0};

  auto timed_out = rt::spawn([](rt::AsyncMutex& m, std::atomic<int>& queued) -> Task<bool> {
    auto locking = m.lock();
    ++queued;
    auto g = co_await rt::timeout(30ms, std::move(locking));
    co_return g.has_value();
  }(m, queued));
  ASSERT_TRUE(wait_until([&] { return queued.load() == 1; }));
  std::atomic<bool> second_got{false};
  auto second = rt::spawn([](rt::AsyncMutex& m, std::atomic<int>& queued, std::atomic<bool>& got) -> Task<void> {
    auto locking = m.lock();
    ++queued;
    auto g = co_await std::move(locking);
    got = true;
  }(m, queued, second_got));
  ASSERT_TRUE(wait_until([&] { return queued.load() == 2; }));

  auto first = rt::block_on(timed_out.join());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());
  EXPECT_FALSE(second_got);

  // An aborted waiter leaves the queue too.
  auto aborted = rt::spawn([](rt::AsyncMutex& m, std::atomic<int>& queued) -> Task<void> {
    auto locking = m.lock();
    ++queued;
    auto g = co_await std::move(locking);
  }(m, queued));
  ASSERT_TRUE(wait_until([&] { return queued.load() == 3; }));
  aborted.abort();

  held.unlock();
  auto joined = rt::block_on(rt::timeout(10s, second.join()));
  ASSERT_TRUE(joined) << "the lock never reached the second waiter";
  EXPECT_TRUE(joined->ok());
  EXPECT_TRUE(second_got);
  // The token came back: nobody kept the lock (the aborted waiter may see
  // its abort only after the second waiter is done).
  EXPECT_TRUE(wait_until([&] { return static_cast<bool>(m.try_lock()); }));
}

TEST(Wake, NoWakeUpIsLostAroundACancelledWait) {
  // Each round, a wait that its deadline or a time-out cancels, then a
  // wake-up sent from another thread while the next wait starts: the next
  // wait gets it, whichever way it waits.
  rt::Wake w(rt::io());
  for (int i = 0; i < 6000; ++i) {
    if (i % 2 == 0) {
      ASSERT_FALSE(rt::block_on(w.wait_until(rt::Clock::now() + 20us)));
    } else {
      ASSERT_FALSE(rt::block_on(rt::timeout(20us, w.wait())));
    }
    std::thread sender([&w] { w.notify(); });
    const bool got = i % 3 == 0 ? rt::block_on(w.wait_until(rt::Clock::now() + 5s))
                                : rt::block_on(rt::timeout(5s, w.wait()));
    sender.join();
    ASSERT_TRUE(got) << "round " << i << ": the wake-up was lost";
  }
}

TEST(AsyncMutex, PlacesAreServedInTheOrderTheyWereTaken) {
  // Places taken one after another on this thread; the tasks waiting on them
  // start in the reverse order. A dropped place passes the lock on.
  rt::AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<rt::AsyncMutex::Place> places;
  for (int i = 0; i < 4; ++i) places.push_back(m.reserve());
  { auto dropped = std::move(places[2]); }
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<rt::JoinHandle<void>> hs;
  for (int i : {3, 1, 0}) {
    hs.push_back(rt::spawn([](rt::AsyncMutex::Place place, int i, std::mutex& om, std::vector<int>& order) -> Task<void> {
      auto guard = co_await rt::AsyncMutex::lock(std::move(place));
      std::lock_guard lock(om);
      order.push_back(i);
    }(std::move(places[i]), i, order_mutex, order)));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(order.empty());
  held.unlock();
  for (auto& h : hs) EXPECT_TRUE(rt::block_on(h.join()).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncLocked, GuardsTheValue) {
  rt::AsyncLocked<std::vector<int>> v;
  std::vector<rt::JoinHandle<void>> hs;
  for (int i = 0; i < 20; ++i) {
    hs.push_back(rt::spawn([](rt::AsyncLocked<std::vector<int>>& v, int i) -> Task<void> {
      auto g = co_await v.lock();
      auto n = g->size();
      co_await rt::sleep(1ms);
      EXPECT_EQ(g->size(), n);  // nobody else got in meanwhile
      g->push_back(i);
    }(v, i)));
  }
  for (auto& h : hs) EXPECT_TRUE(rt::block_on(h.join()).ok());
  EXPECT_EQ(rt::block_on([](rt::AsyncLocked<std::vector<int>>& v) -> Task<std::size_t> {
              co_return (co_await v.lock())->size();
            }(v)),
            20u);
}

TEST(Runtime, SpawnBlocking) {
  auto r = rt::block_on([]() -> Task<std::pair<int, bool>> {
    co_return co_await rt::spawn_blocking([] { return std::pair{7, rt::on_worker_thread()}; });
  }());
  EXPECT_EQ(r.first, 7);
  EXPECT_FALSE(r.second);  // ran on the blocking pool, not on a worker

  EXPECT_THROW(rt::block_on([]() -> Task<int> {
                 co_return co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
               }()),
               std::runtime_error);

  std::atomic<bool> ran{false};
  rt::block_on([](std::atomic<bool>& ran) -> Task<void> {
    co_await rt::spawn_blocking([&ran] { ran = true; });
  }(ran));
  EXPECT_TRUE(ran);

}

TEST(Runtime, BlockingPoolGrowsForABurst) {
  // Sixteen jobs run side by side, whether posted from workers or from another
  // thread, and whether or not idle pool threads already exist (the second
  // round finds the first round's threads idle). Each job waits until all
  // sixteen are running, which only a pool of sixteen threads lets happen.
  constexpr int kJobs = 16;
  struct Burst {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    std::atomic<int> met{0};
    void job() {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      if (cv.wait_for(lock, 20s, [&] { return running >= kJobs; })) ++met;
    }
  };
  for (int round = 0; round < 2; ++round) {
    Burst spawned;
    std::vector<rt::JoinHandle<void>> hs;
    for (int i = 0; i < kJobs; ++i) {
      hs.push_back(rt::spawn([](Burst& b) -> Task<void> {
        co_await rt::spawn_blocking([&b] { b.job(); });
      }(spawned)));
    }
    for (auto& h : hs) EXPECT_TRUE(rt::block_on(h.join()).ok());
    EXPECT_EQ(spawned.met, kJobs) << "round " << round;

    Burst posted;
    std::atomic<int> done{0};
    for (int i = 0; i < kJobs; ++i) {
      rt::post_blocking([&posted, &done] {
        posted.job();
        ++done;
      });
    }
    EXPECT_TRUE(wait_until([&] { return done.load() == kJobs; }, 30s));
    EXPECT_EQ(posted.met, kJobs) << "round " << round;
  }
}

TEST(Runtime, AtLeastTwoWorkers) { EXPECT_GE(rt::worker_count(), 2u); }

TEST(Runtime, BlockOnFromEveryWorkerDoesNotDeadlock) {
  const std::size_t n = rt::worker_count() + 2;
  std::atomic<std::size_t> sum{0};
  const bool done = finishes_within(20s, [&] {
    std::vector<rt::JoinHandle<void>> hs;
    for (std::size_t i = 0; i < n; ++i) {
      hs.push_back(rt::spawn([](std::size_t i, std::atomic<std::size_t>& sum) -> Task<void> {
        // Blocks this worker; the inner task needs the runtime to make progress.
        auto v = rt::block_on([](std::size_t i) -> Task<std::size_t> {
          co_await rt::sleep(20ms);
          co_return i + 1;
        }(i));
        sum += v;
        co_return;
      }(i, sum)));
    }
    for (auto& h : hs) rt::block_on(h.join());
  });
  ASSERT_TRUE(done) << "block_on on workers deadlocked";
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(Runtime, BlockOnReturnsWhileItsStandInIsBusy) {
  // Every worker but one is held by plain blocking work. The last one calls
  // block_on; its stand-in thread then picks up a task that itself blocks
  // until the first caller carries on. Returning from the first block_on
  // must not wait for the stand-in's current task.
  const std::size_t hogs = rt::worker_count() - 1;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> hogging{0};
  std::vector<rt::JoinHandle<void>> hog_handles;
  for (std::size_t i = 0; i < hogs; ++i) {
    hog_handles.push_back(rt::spawn([](std::shared_future<void> r, std::atomic<std::size_t>& c) -> Task<void> {
      ++c;
      r.wait_for(20s);
      co_return;
    }(released, hogging)));
  }
  for (int i = 0; i < 2000 && hogging < hogs; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hogging, hogs);

  auto [tx, rx] = rt::channel<int>(1);
  const bool done = finishes_within(10s, [&, tx = tx, rx = std::move(rx)]() mutable {
    auto first = rt::spawn([](rt::Sender<int> tx, rt::Receiver<int> rx) -> Task<void> {
      // The second task queues behind us; only our stand-in can run it.
      auto second = rt::spawn([](rt::Receiver<int> rx) -> Task<void> {
        auto v = rt::block_on(rx.recv());
        EXPECT_EQ(v, 1);
        co_return;
      }(std::move(rx)));
      second.detach();
      rt::block_on(rt::sleep(200ms));
      co_await tx.send(1);
    }(tx, std::move(rx)));
    auto out = rt::block_on(first.join());
    EXPECT_TRUE(out.ok());
  });
  release.set_value();
  for (auto& h : hog_handles) rt::block_on(h.join());
  EXPECT_TRUE(done) << "block_on waited for its stand-in's task";
}

TEST(Runtime, WorkLeftByAStandInStillRuns) {
  // Senders block their workers in block_on while drainers take what they
  // send, so stand-ins come and go mid-task. A stand-in that ends its task
  // after its lender carried on must not strand the work that task queued:
  // each round has to finish with no other wake-up from outside the runtime.
  constexpr int kPairs = 3;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::future<int>> counts;
    for (int p = 0; p < kPairs; ++p) {
      auto [tx, rx] = rt::channel<int>(1);
      std::promise<int> count;
      counts.push_back(count.get_future());
      rt::spawn([](rt::Receiver<int> rx, std::promise<int> count) -> Task<void> {
        int n = 0;
        while (co_await rx.recv()) ++n;
        count.set_value(n);
      }(std::move(rx), std::move(count))).detach();
      rt::spawn([](rt::Sender<int> tx) -> Task<void> {
        for (int i = 0; i < 3; ++i) tx.blocking_send(i);
        co_return;
      }(std::move(tx))).detach();
    }
    for (auto& c : counts) {
      ASSERT_EQ(c.wait_for(5s), std::future_status::ready) << "round " << round << " stalled";
      EXPECT_EQ(c.get(), 3);
    }
  }
}

TEST(Runtime, ForkedChildGetsARuntimeOfItsOwn) {
  // The parent's runtime is busy (a task sleeps on it) when the fork happens.
  auto sleeper = rt::spawn(sleep_then(30s, "late"));
  EXPECT_EQ(rt::block_on(sleep_then(1ms, "before")), "before");
  const auto generation = rt::fork_generation();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a hang ends the child with SIGALRM
    const bool fresh = rt::fork_generation() == generation + 1 && !rt::started();
    auto h = rt::spawn(sleep_then(5ms, "child"));
    auto out = rt::block_on(h.join());
    const bool blocking = rt::block_on([]() -> Task<int> { co_return co_await rt::spawn_blocking([] { return 3; }); }()) == 3;
    _exit(fresh && out.ok() && out.value() == "child" && blocking ? 0 : 1);
  }
  int status = 0;
  for (int i = 0; i < 1500 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent carries on.
  EXPECT_EQ(rt::fork_generation(), generation);
  EXPECT_EQ(rt::block_on(sleep_then(1ms, "after")), "after");
}

}  // namespace
