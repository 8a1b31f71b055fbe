// The blocking pool at its bound: jobs that wait on other jobs of their lane
// never deadlock it, a queued job whose waiter was cancelled never starts; and
// what a job holds outlives a private context that drove its caller.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "cpp/late_release.hpp"

namespace {

using namespace std::chrono_literals;
namespace rt = core::rt;
using rt::Task;

// Waits (bounded) until `n` parties have arrived.
class Meeting {
 public:
  explicit Meeting(std::size_t n) : n_(n) {}
  bool arrive_and_wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t n_;
  std::size_t arrived_ = 0;
};

// `pred` holds within `limit` (polled).
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

enum class Inner { FromAWorker, FromThePoolThread };

Task<int> inner_job(rt::Lane lane) {
  auto call = rt::blocking([] { return 1; }, lane);
  co_return co_await std::move(call);
}

// Runs on a pool thread: waits for an inner job of the same lane.
int wait_for_inner(Inner how, rt::Lane lane) {
  if (how == Inner::FromAWorker) return rt::block_on(inner_job(lane));
  auto got = std::make_shared<std::promise<int>>();
  auto fut = got->get_future();
  rt::post_blocking([got] { got->set_value(1); }, lane);
  return fut.wait_for(60s) == std::future_status::ready ? fut.get() : 0;
}

TEST(BlockingPool, JobsWaitingOnJobsOfTheirLaneAtTheBoundComplete) {
  struct Case {
    const char* name;
    rt::Lane lane;
    Inner how;
  };
  const Case cases[] = {
      {"callbacks, inner job from a worker", rt::Lane::Callbacks, Inner::FromAWorker},
      {"callbacks, inner job from the pool thread", rt::Lane::Callbacks, Inner::FromThePoolThread},
      {"own work, inner job from a worker", rt::Lane::Own, Inner::FromAWorker},
  };
  const std::size_t n = rt::blocking_pool_limit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the jobs, which a failed test leaves behind.
    struct State {
      explicit State(std::size_t n) : full(n) {}
      Meeting full;  // every outer job holds a thread before any inner job is posted
      std::atomic<std::size_t> met{0};
      std::atomic<std::size_t> sum{0};
      std::atomic<std::size_t> joined{0};
      std::vector<rt::JoinHandle<void>> hs;
    };
    auto s = std::make_shared<State>(n);
    for (std::size_t i = 0; i < n; ++i) {
      s->hs.push_back(rt::spawn([](Case c, std::shared_ptr<State> s) -> Task<void> {
        auto outer = rt::blocking(
            [c, s] {
              if (!s->full.arrive_and_wait(60s)) return 0;
              ++s->met;
              return wait_for_inner(c.how, c.lane);
            },
            c.lane);
        s->sum += co_await std::move(outer);
      }(c, s)));
    }
    std::thread([s] {
      for (auto& h : s->hs) {
        if (rt::block_on(h.join()).ok()) ++s->joined;
      }
    }).detach();
    ASSERT_TRUE(wait_until([&] { return s->joined.load() == n; }, 120s)) << s->joined.load() << " of " << n;
    EXPECT_EQ(s->met.load(), n);
    EXPECT_EQ(s->sum.load(), n);
    // The pool goes on as usual.
    EXPECT_EQ(rt::block_on(inner_job(c.lane)), 1);
  }
}

// A job waiting in its lane's queue when its waiter is cancelled never calls
// its function: not when the lane frees a place, nor when the stall check
// admits it beyond the bound.
TEST(BlockingPool, AJobCancelledBeforeItStartedNeverCallsItsFunction) {
  const std::size_t n = rt::blocking_pool_limit();
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable ? "run_cancellable" : "blocking");
    struct State {
      explicit State(std::size_t n) : full(n + 1) {}
      Meeting full;  // every holder has a thread, and the test has seen it
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      std::atomic<bool> posting{false};
      std::atomic<bool> ended{false};
      std::atomic<int> started_cancelled{0};
      std::vector<rt::JoinHandle<void>> holders;
    };
    auto s = std::make_shared<State>(n);
    for (std::size_t i = 0; i < n; ++i) {
      s->holders.push_back(rt::spawn([](std::shared_ptr<State> s) -> Task<void> {
        auto hold = rt::blocking(
            [s] {
              s->full.arrive_and_wait(60s);
              std::unique_lock lock(s->m);
              s->cv.wait_for(lock, 60s, [&] { return s->open; });
            },
            rt::Lane::Callbacks);
        co_await std::move(hold);
      }(s)));
    }
    ASSERT_TRUE(s->full.arrive_and_wait(60s));
    // Posted from a worker with the lane at its bound: the job waits in the queue.
    auto late = rt::spawn([](std::shared_ptr<State> s, bool cancellable) -> Task<void> {
      // Counted when its cancellation came first: the pool's stall check may
      // admit the job before the cancellation does.
      auto job = [s] {
        if (rt::CancelToken::current()->cancelled()) ++s->started_cancelled;
      };
      s->posting = true;  // the job is queued before this task next yields
      try {
        if (cancellable) {
          co_await rt::run_cancellable(std::move(job), rt::Lane::Callbacks);
        } else {
          co_await rt::blocking(std::move(job), rt::Lane::Callbacks);
        }
      } catch (const boost::system::system_error&) {
      }
      s->ended = true;
    }(s, cancellable));
    ASSERT_TRUE(wait_until([&] { return s->posting.load(); }, 60000ms));
    late.abort();
    // The waiter of `blocking` goes at once; that of `run_cancellable` stays
    // for the job, which the stall check admits.
    if (!cancellable) {
      ASSERT_TRUE(wait_until([&] { return s->ended.load(); }, 60000ms));
    }
    {
      std::lock_guard lock(s->m);
      s->open = true;
    }
    s->cv.notify_all();
    for (auto& h : s->holders) EXPECT_TRUE(rt::block_on(h.join()).ok());
    ASSERT_TRUE(wait_until([&] { return s->ended.load(); }, 60000ms));
    // A job queued behind the cancelled one has started once this returns.
    EXPECT_EQ(rt::block_on(inner_job(rt::Lane::Callbacks)), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s->started_cancelled.load(), 0);
  }
}

// A synchronous caller off the workers may drive blocking calls on a private
// context and end it on return; the pool job lets go of its side later.
TEST(BlockingRelease, AJobLetsGoAfterAPrivateContextEnded) {
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable ? "run_cancellable" : "blocking");
    for (int round = 0; round < 3; ++round) {
      late_release::Release release;
      {
        boost::asio::io_context local;
        int got = 0;
        auto call = [](bool cancellable, late_release::LateRelease part, int& got) -> Task<void> {
          auto job = [part = std::move(part)] { return 7; };
          if (cancellable) {
            auto pending = rt::run_cancellable(std::move(job));
            got = co_await std::move(pending);
          } else {
            auto pending = rt::blocking(std::move(job));
            got = co_await std::move(pending);
          }
        }(cancellable, release.part(), got);
        boost::asio::co_spawn(local, std::move(call), boost::asio::detached);
        local.run();
        EXPECT_EQ(got, 7);
      }
      release.finish();
    }
  }
}

// Jobs that wait long are no reason for more threads: past its ceiling a
// lane keeps the jobs that enter it in its queue. A job posted from outside
// the workers is work already under way (a pool job's, a synchronous
// caller's): it is never held back.
TEST(BlockingPool, ALaneRunsAtMostItsCeilingAndTheRestWait) {
  enum class From { AWorker, OutsideTheWorkers };
  struct Case {
    const char* name;
    rt::Lane lane;
    From from;
  };
  const Case cases[] = {
      {"callbacks, posted from a worker", rt::Lane::Callbacks, From::AWorker},
      {"callbacks, posted from outside the workers", rt::Lane::Callbacks, From::OutsideTheWorkers},
      {"own work, posted from a worker", rt::Lane::Own, From::AWorker},
  };
  const std::size_t ceiling = 4 * rt::blocking_pool_limit();  // the runtime's ceiling: four bounds
  const std::size_t n = ceiling + 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t peak = c.from == From::AWorker ? ceiling : n;
    // Shared with the jobs, which a failed test leaves behind.
    struct State {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      std::atomic<std::size_t> running{0};
      std::atomic<std::size_t> peak{0};
      std::atomic<std::size_t> done{0};
    };
    auto s = std::make_shared<State>();
    auto job = [s] {
      const std::size_t now = ++s->running;
      std::size_t seen = s->peak.load();
      while (now > seen && !s->peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::unique_lock lock(s->m);
        s->cv.wait_for(lock, 120s, [&] { return s->open; });
      }
      --s->running;
      ++s->done;
    };
    if (c.from == From::AWorker) {
      rt::block_on([](std::size_t n, rt::Lane lane, decltype(job) job) -> Task<void> {
        for (std::size_t i = 0; i < n; ++i) rt::post_blocking(job, lane);
        co_return;
      }(n, c.lane, job));
    } else {
      for (std::size_t i = 0; i < n; ++i) rt::post_blocking(job, c.lane);
    }
    // The lane fills up and stays there while nothing ends, past several
    // admissions of jobs that waited.
    EXPECT_TRUE(wait_until([&] { return s->running.load() >= peak; }, 60s)) << s->running.load();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(s->peak.load(), peak);
    EXPECT_EQ(s->done.load(), 0u);
    {
      std::lock_guard lock(s->m);
      s->open = true;
    }
    s->cv.notify_all();
    // The jobs that waited run once others end.
    ASSERT_TRUE(wait_until([&] { return s->done.load() == n; }, 120s)) << s->done.load() << " of " << n;
  }
}

// Past the lane's ceiling, every job waits on a job of a run it started
// (block_on from the pool thread): the nested jobs are never held back.
TEST(BlockingPool, JobsPastTheCeilingWaitingOnNestedWorkComplete) {
  const std::size_t n = 4 * rt::blocking_pool_limit() + 64;
  for (const auto lane : {rt::Lane::Callbacks, rt::Lane::Own}) {
    SCOPED_TRACE(lane == rt::Lane::Callbacks ? "callbacks" : "own work");
    auto done = std::make_shared<std::atomic<std::size_t>>(0);
    rt::block_on([](std::size_t n, rt::Lane lane, std::shared_ptr<std::atomic<std::size_t>> done) -> Task<void> {
      for (std::size_t i = 0; i < n; ++i) {
        rt::post_blocking(
            [lane, done] {
              std::this_thread::sleep_for(200ms);  // the lane fills before any nested job
              *done += rt::block_on(inner_job(lane));
            },
            lane);
      }
      co_return;
    }(n, lane, done));
    ASSERT_TRUE(wait_until([&] { return done->load() == n; }, 120s)) << done->load() << " of " << n;
  }
}

// How many of a set of jobs run at once, and the most seen.
struct Running {
  std::atomic<std::size_t> now{0};
  std::atomic<std::size_t> peak{0};
  void enter() {
    const std::size_t n = ++now;
    std::size_t seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

// Counts down to zero; a bounded wait for it.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard lock(m_);
    if (--left_ == 0) cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return left_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t left_;
};

// Posts `n` jobs one level below the pool job this runs in, by the way
// `how` names, and waits (bounded) until they have all ended.
template <class F>
bool fan_out(Inner how, std::size_t n, rt::Lane lane, F job) {
  auto left = std::make_shared<Countdown>(n);
  auto post_all = [n, lane, job, left] {
    for (std::size_t i = 0; i < n; ++i) {
      rt::post_blocking(
          [job, left] {
            job();
            left->done();
          },
          lane);
    }
  };
  if (how == Inner::FromAWorker) {
    // Posted by the tasks of a run this job started.
    rt::block_on([](decltype(post_all) post_all) -> Task<void> {
      post_all();
      co_return;
    }(post_all));
  } else {
    post_all();
  }
  return left->wait(120s);
}

// Work a running job fans out is bounded one level down like the jobs that
// entered: past the ceiling, the fanned-out jobs of a lane wait their turn.
TEST(BlockingPool, FanOutFromRunningJobsIsBoundedOneLevelDown) {
  struct Case {
    const char* name;
    rt::Lane lane;
    Inner how;
  };
  const Case cases[] = {
      {"callbacks, from a run the job started", rt::Lane::Callbacks, Inner::FromAWorker},
      {"callbacks, from the pool thread", rt::Lane::Callbacks, Inner::FromThePoolThread},
      {"own work, from a run the job started", rt::Lane::Own, Inner::FromAWorker},
  };
  const std::size_t ceiling = rt::blocking_pool_ceiling(1);  // of the level one down
  const std::size_t outer = 4;
  const std::size_t fan = ceiling / outer + 128;  // past the ceiling in all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the jobs, which a failed test leaves behind.
    struct State {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
      Running inner;
      std::atomic<std::size_t> fanned{0};
    };
    auto s = std::make_shared<State>();
    rt::block_on([](Case c, std::size_t outer, std::size_t fan, std::shared_ptr<State> s) -> Task<void> {
      for (std::size_t i = 0; i < outer; ++i) {
        rt::post_blocking(
            [c, fan, s] {
              const bool all = fan_out(c.how, fan, c.lane, [s] {
                s->inner.enter();
                {
                  std::unique_lock lock(s->m);
                  s->cv.wait_for(lock, 120s, [&] { return s->open; });
                }
                s->inner.leave();
              });
              if (all) ++s->fanned;
            },
            c.lane);
      }
      co_return;
    }(c, outer, fan, s));
    // The level fills up to its ceiling and stays there while nothing ends.
    EXPECT_TRUE(wait_until([&] { return s->inner.now.load() >= ceiling; }, 60s)) << s->inner.now.load();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(s->inner.peak.load(), ceiling);
    {
      std::lock_guard lock(s->m);
      s->open = true;
    }
    s->cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return s->fanned.load() == outer; }, 120s)) << s->fanned.load() << " of " << outer;
  }
}

// Past the ceiling at two levels at once, each job waits on jobs one level
// down: a job waits only for room at its own level, so all complete, and no
// level runs more than its ceiling.
TEST(BlockingPool, JobsPastTheCeilingAtTwoLevelsWaitingOnTheNextComplete) {
  const std::size_t n = rt::blocking_pool_ceiling() + 64;
  const auto lane = rt::Lane::Callbacks;
  struct State {
    Running levels[3];
    std::atomic<std::size_t> done{0};
  };
  auto s = std::make_shared<State>();
  rt::block_on([](std::size_t n, rt::Lane lane, std::shared_ptr<State> s) -> Task<void> {
    for (std::size_t i = 0; i < n; ++i) {
      rt::post_blocking(
          [lane, s] {
            s->levels[0].enter();
            std::this_thread::sleep_for(200ms);  // the level fills before any job one down
            // Two jobs one level down, each waiting on one of the level below.
            const bool all = fan_out(Inner::FromAWorker, 2, lane, [lane, s] {
              s->levels[1].enter();
              std::this_thread::sleep_for(100ms);
              fan_out(Inner::FromThePoolThread, 1, lane, [s] {
                s->levels[2].enter();
                s->levels[2].leave();
              });
              s->levels[1].leave();
            });
            s->levels[0].leave();
            if (all) ++s->done;
          },
          lane);
    }
    co_return;
  }(n, lane, s));
  ASSERT_TRUE(wait_until([&] { return s->done.load() == n; }, 120s)) << s->done.load() << " of " << n;
  for (std::size_t depth = 0; depth < 3; ++depth) {
    EXPECT_LE(s->levels[depth].peak.load(), rt::blocking_pool_ceiling(depth)) << "depth " << depth;
  }
  // The levels ran side by side, past their bound.
  EXPECT_GT(s->levels[1].peak.load(), rt::blocking_pool_limit(1));
}

// Each level down admits half the jobs of the one above, never fewer than
// one, so the sum over all depths is bounded however deep jobs nest; a
// chain many levels deep still completes.
TEST(BlockingPool, BoundsHalveWithDepthAndNeverReachZero) {
  EXPECT_EQ(rt::blocking_pool_ceiling(), 4 * rt::blocking_pool_limit());
  std::size_t sum = 0;
  for (std::size_t depth = 0; depth < 200; ++depth) {
    EXPECT_GE(rt::blocking_pool_limit(depth), 1u);
    EXPECT_LE(rt::blocking_pool_ceiling(depth + 1), std::max<std::size_t>(rt::blocking_pool_ceiling(depth) / 2, 1));
    if (rt::blocking_pool_ceiling(depth) > 1) sum += rt::blocking_pool_ceiling(depth);
  }
  EXPECT_LT(sum, 2 * rt::blocking_pool_ceiling());
}

// Runs one job at `depth` that waits on one job a level down, to `last`,
// alternating how the next level is started; each level counts itself.
template <std::size_t N>
void nest(std::shared_ptr<std::array<Running, N>> levels, std::size_t depth, rt::Lane lane) {
  (*levels)[depth].enter();
  std::this_thread::sleep_for(depth == 0 ? 200ms : 20ms);  // the level fills before the next
  if (depth + 1 < N) {
    const auto how = depth % 2 == 0 ? Inner::FromAWorker : Inner::FromThePoolThread;
    fan_out(how, 1, lane, [levels, depth, lane] { nest<N>(levels, depth + 1, lane); });
  }
  (*levels)[depth].leave();
}

// Past the top level's ceiling, in both lanes at once, each job waits on a
// chain of jobs five levels deep: every chain completes, and each depth
// runs at most its ceiling and the other lane's bound beside it, so all
// levels together stay under twice the top ceiling and bound.
TEST(BlockingPool, ChainsNestedManyLevelsDeepStayUnderTheCeiling) {
  constexpr std::size_t kLevels = 6;
  const std::size_t n = rt::blocking_pool_ceiling() + 64;
  using Levels = std::array<Running, kLevels>;
  struct State {
    std::shared_ptr<Levels> levels = std::make_shared<Levels>();
    std::atomic<std::size_t> done{0};
  };
  auto s = std::make_shared<State>();
  rt::block_on([](std::size_t n, std::shared_ptr<State> s) -> Task<void> {
    for (std::size_t i = 0; i < n; ++i) {
      const auto lane = i % 2 == 0 ? rt::Lane::Callbacks : rt::Lane::Own;
      rt::post_blocking(
          [lane, s] {
            nest<kLevels>(s->levels, 0, lane);
            ++s->done;
          },
          lane);
    }
    co_return;
  }(n, s));
  ASSERT_TRUE(wait_until([&] { return s->done.load() == n; }, 120s)) << s->done.load() << " of " << n;
  std::size_t all = 0;
  for (std::size_t depth = 0; depth < kLevels; ++depth) {
    const std::size_t peak = (*s->levels)[depth].peak.load();
    EXPECT_LE(peak, rt::blocking_pool_ceiling(depth) + rt::blocking_pool_limit(depth)) << "depth " << depth;
    all += peak;
  }
  EXPECT_LT(all, 2 * (rt::blocking_pool_ceiling() + rt::blocking_pool_limit()));
  // The top level ran past both lanes' bound: the shared ceiling held it.
  EXPECT_GT((*s->levels)[0].peak.load(), 2 * rt::blocking_pool_limit());
}

// The depth a blocking job of the calling task runs at, seen from inside it.
Task<std::size_t> job_depth() {
  auto call = rt::blocking([] { return rt::nested_depth() - 1; });
  co_return co_await std::move(call);
}

// job_depth() of a task spawned `hops` times over from the calling one.
Task<std::size_t> spawned_job_depth(int hops) {
  if (hops == 0) co_return co_await job_depth();
  auto handle = rt::spawn(spawned_job_depth(hops - 1));
  auto out = co_await handle.join();
  co_return std::move(out).get();
}

// Called on a pool thread: a run nested `levels` deep (each level a
// block_on whose task waits on a job that starts the next), whose innermost
// task reports what `inner()` gives.
std::size_t nested_then(std::size_t levels, std::function<Task<std::size_t>()> inner) {
  return rt::block_on([](std::size_t levels, std::function<Task<std::size_t>()> inner) -> Task<std::size_t> {
    if (levels == 1) co_return co_await inner();
    auto call = rt::blocking([levels, inner] { return nested_then(levels - 1, inner); });
    co_return co_await std::move(call);
  }(levels, std::move(inner)));
}

// What `f()` gives, called on a pool thread.
std::size_t on_pool(std::function<std::size_t()> f) {
  auto got = std::make_shared<std::promise<std::size_t>>();
  auto fut = got->get_future();
  rt::post_blocking([got, f] { got->set_value(f()); }, rt::Lane::Callbacks);
  if (fut.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the job did not end");
  return fut.get();
}

// A task spawned by a task of a nested run (a stream's producer, a helper
// it spawns in turn) works at the run's depth: its jobs are bounded with
// the run's, never at the depth of the job that waits for the run.
TEST(BlockingPool, SpawnedTasksInheritTheDepthOfTheirRun) {
  struct Case {
    std::size_t levels;
    int hops;
  };
  const Case cases[] = {{1, 0}, {1, 1}, {1, 3}, {2, 1}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels << " levels, spawned " << c.hops << " times");
    EXPECT_EQ(on_pool([c] { return nested_then(c.levels, [c] { return spawned_job_depth(c.hops); }); }), c.levels);
  }
}

// Spawned as an entry: job_depth() of a task spawned from it `hops` times
// over, or (`nested_run`) that of a run nested in a job of its own.
Task<std::size_t> entry_job_depth(int hops, bool nested_run) {
  auto handle = rt::spawn_entry([](int hops, bool nested_run) -> Task<std::size_t> {
    if (!nested_run) co_return co_await spawned_job_depth(hops);
    auto call = rt::blocking([] { return nested_then(1, [] { return job_depth(); }); });
    co_return co_await std::move(call);
  }(hops, nested_run));
  auto out = co_await handle.join();
  co_return std::move(out).get();
}

// A task spawned as an entry (a server's listener or served call) runs at
// depth 0 however deep the work that spawned it, and so do the tasks it
// spawns; a run nested in one of its jobs is one level below it.
TEST(BlockingPool, EntriesRunAtDepthZeroWhereverTheyAreSpawned) {
  struct Case {
    std::size_t levels;
    int hops;
    bool nested_run;  // the entry's job runs a nested run, which reports
  };
  const Case cases[] = {{1, 0, false}, {2, 0, false}, {3, 2, false}, {2, 0, true}, {3, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels << " levels, spawned " << c.hops << " times"
                                    << (c.nested_run ? ", then a nested run" : ""));
    auto entry = [c] { return entry_job_depth(c.hops, c.nested_run); };
    EXPECT_EQ(on_pool([levels = c.levels, entry] { return nested_then(levels, entry); }), c.nested_run ? 1u : 0u);
  }
}

// A job waiting past the bound starts within the short stall time while
// its lane is under its ceiling, also while the lane keeps finishing jobs.
TEST(BlockingPool, AWaitingJobStartsSoonWhileTheLaneIsUnderItsCeiling) {
  const std::size_t n = rt::blocking_pool_limit();
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> trickling{true};
    std::atomic<std::size_t> held{0};
  };
  auto s = std::make_shared<State>();
  rt::block_on([](std::size_t n, std::shared_ptr<State> s) -> Task<void> {
    for (std::size_t i = 0; i < n; ++i) {
      rt::post_blocking(
          [s] {
            ++s->held;
            std::unique_lock lock(s->m);
            s->cv.wait_for(lock, 60s, [&] { return s->open; });
          },
          rt::Lane::Callbacks);
    }
    co_return;
  }(n, s));
  ASSERT_TRUE(wait_until([&] { return s->held.load() == n; }, 60s));
  // A job of the lane finishes every 20 ms.
  std::thread trickle([s] {
    for (int i = 0; i < 300 && s->trickling.load(); ++i) {
      rt::post_blocking([] { std::this_thread::sleep_for(30ms); }, rt::Lane::Callbacks);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto posted = std::chrono::steady_clock::now();
  auto started = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  auto at = started->get_future();
  rt::block_on([](std::shared_ptr<std::promise<std::chrono::steady_clock::time_point>> started) -> Task<void> {
    rt::post_blocking([started] { started->set_value(std::chrono::steady_clock::now()); }, rt::Lane::Callbacks);
    co_return;
  }(started));
  const bool ran = at.wait_for(5s) == std::future_status::ready;
  s->trickling = false;
  trickle.join();
  {
    std::lock_guard lock(s->m);
    s->open = true;
  }
  s->cv.notify_all();
  ASSERT_TRUE(ran) << "the waiting job did not start while the lane kept finishing jobs";
  EXPECT_LT(at.get() - posted, 10 * rt::blocking_pool_stall());
}

}  // namespace
