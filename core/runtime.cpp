#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_thread_info.hpp>
#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cxxabi.h>

#include "core/sync.hpp"

namespace core::rt {

// What the timer's handler reaches a watch through: its owner may drop it.
struct DeadlineWatch::Taken {
  explicit Taken(DeadlineWatch* w) : watch(w) {}
  core::sync::Mutex mutex;
  DeadlineWatch* watch;
};

namespace {

thread_local bool t_is_worker = false;
thread_local bool t_is_blocking = false;
thread_local bool t_leave_after_job = false;
thread_local std::size_t t_job_depth = 0;  // of the job this pool thread runs

// Threads for blocking jobs. The pool bounds work by lane and nesting
// depth, with bounds that halve at each level down (never below one), so
// the sum over all depths stays bounded however deep work nests. A lane
// admits a job at depth d while it runs fewer than bound(d) jobs there
// (kMaxJobs at depth 0), else the job waits in order in that level's queue;
// once the oldest waiting job has waited kStall, waiting jobs of either lane
// are admitted while both lanes together run fewer than ceiling(d) jobs at
// that depth (kCeiling at depth 0). A finishing job admits the next waiting
// job of its own level, else one of the other lane at its depth. Depth 0 is
// where work enters: a job posted by a task on a worker that is not nested
// (a run's tool call, a served call's handler). A pool thread running a job
// at depth d posts at depth d + 1, and so does every task of a run started
// there and every task those spawn (nested_depth: a run started from a
// tool, a block_on from a pool thread, a stream's producer). A job waits
// only for room at its own depth, and a job at depth d only ever waits on
// jobs deeper than its own: the bound of one level never holds back what a
// job of it waits on, so nested work cannot deadlock. A job posted from
// outside the runtime (a synchronous caller) is admitted at once at depth 0.
// So the pool runs at most ceiling(d) + bound(d) jobs at depth d (one lane
// at the shared ceiling, the other at its own bound), under
// 2 * (kCeiling + kMaxJobs) over all depths short of the last few levels of
// one job a lane each, beside those synchronous callers' jobs.
//
// An admitted job waits in `ready_` for a thread: an idle one, else a new
// one. A thread that stays idle for a while leaves, unless it is the last:
// one thread stays, so jobs still run when no new thread can be started (a
// process at its thread or address-space limit). A job the pool cannot
// start a thread for stays ready, and the pool tries again after kStall.
class BlockingPool {
 public:
  explicit BlockingPool(asio::io_context& ctx) : timer_(ctx) {}

  void post(std::function<void()> job, Lane lane) {
    const bool bounded = t_is_worker || t_is_blocking;
    const std::size_t depth = nested_depth();
    std::unique_lock lock(mutex_);
    auto& l = level_locked(index(lane), depth);
    if (bounded && (l.running >= bound(depth) || !l.waiting.empty())) {
      l.waiting.push_back(Waiting{std::move(job), Clock::now()});
      arm_locked(l.waiting.front().since + kStall);
      return;
    }
    ++l.running;
    ready_.push_back(Job{std::move(job), index(lane), depth});
    // Each idle thread takes one job once it wakes; jobs beyond those get a
    // thread of their own.
    if (ready_.size() <= static_cast<std::size_t>(idle_ + starting_)) {
      // Woken after the unlock, the thread finds the lock free.
      const bool wake = idle_ > 0;
      lock.unlock();
      if (wake) cv_.notify_one();
      return;
    }
    ++threads_;
    ++starting_;
    lock.unlock();
    start_threads(1);
  }

  // Jobs a lane admits at depth 0 without a wait.
  static constexpr std::size_t kMaxJobs = 512;
  // Jobs both lanes run at most at depth 0 once they waited kStall.
  static constexpr std::size_t kCeiling = 4 * kMaxJobs;
  static constexpr auto kStall = std::chrono::milliseconds(100);

  // `top` halved once for each level below depth 0, never below one.
  static std::size_t halved(std::size_t top, std::size_t depth) {
    return depth >= 63 ? 1 : std::max<std::size_t>(top >> depth, 1);
  }
  static std::size_t bound(std::size_t depth) { return halved(kMaxJobs, depth); }
  static std::size_t ceiling(std::size_t depth) { return halved(kCeiling, depth); }

 private:
  static constexpr auto kIdle = std::chrono::seconds(10);
  static constexpr std::size_t kLanes = 2;

  struct Job {
    std::function<void()> run;
    std::size_t lane;
    std::size_t depth;
  };
  struct Waiting {
    std::function<void()> run;
    Clock::time_point since;
  };
  struct LaneState {
    std::deque<Waiting> waiting;
    std::size_t running = 0;  // admitted and not yet finished
  };

  static std::size_t index(Lane lane) { return lane == Lane::Callbacks ? 1 : 0; }

  // The state of lane `i` at `depth`, made on first use.
  LaneState& level_locked(std::size_t i, std::size_t depth) {
    auto& levels = lanes_[i];
    if (levels.size() <= depth) levels.resize(depth + 1);
    return levels[depth];
  }

  // Jobs both lanes run at `depth`.
  std::size_t running_at_locked(std::size_t depth) const {
    std::size_t n = 0;
    for (const auto& levels : lanes_) {
      if (depth < levels.size()) n += levels[depth].running;
    }
    return n;
  }

  // Admits the oldest waiting job of lane `i` at `depth` when that level has
  // room for it: under the lane's bound, or under the depth's ceiling once
  // it waited kStall.
  bool admit_next_locked(std::size_t i, std::size_t depth, Clock::time_point now) {
    if (depth >= lanes_[i].size()) return false;
    auto& l = lanes_[i][depth];
    if (l.waiting.empty()) return false;
    const bool stalled = now - l.waiting.front().since >= kStall;
    if (l.running >= bound(depth) && !(stalled && running_at_locked(depth) < ceiling(depth))) return false;
    ready_.push_back(Job{std::move(l.waiting.front().run), i, depth});
    l.waiting.pop_front();
    ++l.running;
    return true;
  }

  // Drops the idle levels at the deep end of lane `i`: a chain of jobs each
  // posting the next from its pool thread leaves no trail.
  void trim_locked(std::size_t i) {
    auto& levels = lanes_[i];
    while (levels.size() > 1 && levels.back().running == 0 && levels.back().waiting.empty()) levels.pop_back();
  }

  // Starts `n` threads already counted in threads_ and starting_. Those the
  // system refuses are uncounted; their jobs stay ready for the next free
  // thread or the next try.
  void start_threads(std::size_t n) {
    std::size_t failed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        failed = n - i;
        break;
      }
    }
    if (failed == 0) return;
    std::lock_guard lock(mutex_);
    threads_ -= static_cast<int>(failed);
    starting_ -= static_cast<int>(failed);
    arm_locked(Clock::now() + kStall);
  }

  // Ready jobs no thread will take: an idle thread takes one each, a
  // starting one too.
  std::size_t unserved_locked() const {
    const auto serving = static_cast<std::size_t>(idle_ + starting_);
    return ready_.size() > serving ? ready_.size() - serving : 0;
  }

  // Makes sure the check runs by `at` (lock held).
  void arm_locked(Clock::time_point at) {
    if (at >= armed_at_) return;
    armed_at_ = at;
    timer_.expires_at(at);  // a wait pending before ends as aborted
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) tick();
    });
  }

  // Admits the waiting jobs that waited kStall (up to their level's
  // ceiling), starts threads for ready jobs nobody serves, and checks again
  // when the next waiting job will have waited kStall. A level at its
  // ceiling admits again as its jobs finish.
  void tick() {
    std::unique_lock lock(mutex_);
    armed_at_ = Clock::time_point::max();
    const auto now = Clock::now();
    bool admitted = false;
    for (std::size_t i = 0; i < kLanes; ++i) {
      for (std::size_t depth = 0; depth < lanes_[i].size(); ++depth) {
        while (admit_next_locked(i, depth, now)) admitted = true;
        const auto& l = lanes_[i][depth];
        if (!l.waiting.empty() && running_at_locked(depth) < ceiling(depth)) {
          arm_locked(std::max(l.waiting.front().since + kStall, now));
        }
      }
    }
    const std::size_t n = unserved_locked();
    threads_ += static_cast<int>(n);
    starting_ += static_cast<int>(n);
    const bool wake = admitted && idle_ > 0;
    lock.unlock();
    if (wake) cv_.notify_all();
    // Threads the system refuses arm the check again in start_threads.
    if (n > 0) start_threads(n);
  }

  void run() {
    t_is_blocking = true;
    pthread_setname_np(pthread_self(), "tvko-blocking");
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      if (ready_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdle, [this] { return !ready_.empty(); });
        --idle_;
        if (!woke) {
          if (threads_ == 1) continue;  // the last one stays
          --threads_;
          return;
        }
      }
      Job job = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      t_job_depth = job.depth;
      try {
        job.run();
      } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread at exit (pthread_exit)
      } catch (...) {
        // A job reports its own failures; nothing may escape the thread.
      }
      job.run = nullptr;
      lock.lock();
      --lanes_[job.lane][job.depth].running;
      // This thread takes it next, unless it leaves.
      const auto now = Clock::now();
      if (!admit_next_locked(job.lane, job.depth, now)) admit_next_locked(1 - job.lane, job.depth, now);
      trim_locked(0);
      trim_locked(1);
      if (t_leave_after_job) {
        t_leave_after_job = false;
        --threads_;
        if (unserved_locked() > 0) {
          // A thread in its place for the jobs this one would have taken.
          ++threads_;
          ++starting_;
          lock.unlock();
          start_threads(1);
        }
        return;
      }
    }
  }

  core::sync::Mutex mutex_;
  core::sync::CondVar cv_;
  std::deque<Job> ready_;
  std::vector<LaneState> lanes_[kLanes];  // by depth
  int threads_ = 0;
  int idle_ = 0;
  int starting_ = 0;  // started, not yet taking jobs
  Clock::time_point armed_at_ = Clock::time_point::max();
  asio::steady_timer timer_;
};

// Every pending deadline of the process under one timer, armed for the
// earliest. A new deadline later than the armed time (the usual case: one
// time-out length for every call) only joins the list, at its end; a dropped
// one leaves the timer armed, and the timer re-arms for what is left when it
// fires. The list links the watches themselves: nothing is allocated.
class Deadlines {
 public:
  explicit Deadlines(asio::io_context& ctx) : timer_(ctx) {}

  void watch(DeadlineWatch& w, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    w.released = false;
    w.at = at;
    // Equal deadlines keep their order; a deadline at or after the last one
    // goes in at constant cost.
    pending_.insert(pending_.end(), w);
    w.listed = true;
    if (at < armed_) arm(at);
  }

  bool unwatch(DeadlineWatch& w) {
    std::lock_guard lock(mutex_);
    if (!w.listed) return false;
    pending_.erase(pending_.iterator_to(w));
    w.listed = false;
    return true;
  }

  // The watch goes away without its owner having waited for the timer.
  void abandon(DeadlineWatch& w) noexcept {
    std::shared_ptr<DeadlineWatch::Taken> taken;
    {
      std::lock_guard lock(mutex_);
      if (w.listed) {
        pending_.erase(pending_.iterator_to(w));
        w.listed = false;
      }
      taken = std::move(w.taken);
    }
    if (taken) {
      std::lock_guard lock(taken->mutex);
      taken->watch = nullptr;
    }
  }

 private:
  struct ByTime {
    bool operator()(const DeadlineWatch& a, const DeadlineWatch& b) const { return a.at < b.at; }
  };
  using List = boost::intrusive::multiset<
      DeadlineWatch, boost::intrusive::member_hook<DeadlineWatch, decltype(DeadlineWatch::hook), &DeadlineWatch::hook>,
      boost::intrusive::compare<ByTime>, boost::intrusive::constant_time_size<false>>;

  // Called with the lock held.
  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);  // a wait pending before ends as aborted
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) fire();
    });
  }

  // Each due watch stays in use (its owner waits for `settled`) until the
  // handler posted for it has run.
  void fire() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.begin()->at <= now) {
      DeadlineWatch& w = *pending_.begin();
      pending_.erase(pending_.begin());
      w.listed = false;
      w.taken = std::make_shared<DeadlineWatch::Taken>(&w);
      asio::post(*w.ex, [taken = w.taken] {
        std::lock_guard hold(taken->mutex);
        DeadlineWatch* w = taken->watch;
        if (w == nullptr) return;
        if (!w->done.load(std::memory_order_acquire)) {
          w->fired = true;
          w->signal.emit(asio::cancellation_type::terminal);
        }
        w->settled.store(true, std::memory_order_release);
      });
    }
    armed_ = Clock::time_point::max();
    if (!pending_.empty()) arm(pending_.begin()->at);
  }

  core::sync::Mutex mutex_;
  asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  List pending_;
};

// Workers: measured with the bridge and MCP benchmarks, more workers only add
// wake-ups between them (an idle CPU takes ~14 us to wake); two leave one free
// while another waits on a synchronous tool or a remote call.
constexpr std::size_t kWorkers = 2;

struct Runtime {
  Runtime() : guard(asio::make_work_guard(ctx)), blocking(ctx), deadlines(ctx) {}
  void start_workers() {
    count = kWorkers;
    for (std::size_t i = 0; i < count; ++i) {
      std::thread([this] {
        t_is_worker = true;
        pthread_setname_np(pthread_self(), "tvko-worker");
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (abi::__forced_unwind&) {
            throw;  // the interpreter ends this thread at exit (pthread_exit)
          } catch (...) {
            // A handler threw past its task; keep the worker alive.
          }
        }
      }).detach();
    }
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::size_t count = 0;
  BlockingPool blocking;
  Deadlines deadlines;
};

std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<bool> g_workers{false};
core::sync::Mutex g_start;  // guards the start

// In a forked child only the forking thread exists: the parent's runtime is
// left as it is (its locks may be held by threads that are gone) and a new
// one starts at the next use.
void after_fork_in_child() {
  g_runtime.store(nullptr, std::memory_order_release);
  g_workers.store(false, std::memory_order_release);
  t_is_worker = false;
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

// The context, made on first use; its workers start separately.
Runtime& instance() {
  if (auto* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_start);
  auto* r = g_runtime.load(std::memory_order_acquire);
  if (r == nullptr) {
    // Deliberately never destroyed: worker threads may still run at exit.
    r = new Runtime();
    g_runtime.store(r, std::memory_order_release);
  }
  return *r;
}

Runtime& runtime() {
  Runtime& r = instance();
  if (!g_workers.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_start);
    if (!g_workers.load(std::memory_order_relaxed)) {
      r.start_workers();
      g_workers.store(true, std::memory_order_release);
    }
  }
  return r;
}

// Moves the work this worker queued for itself (continuations of the handler
// it runs) to the shared queue and wakes a worker for it, so it does not wait
// while this thread blocks.
void share_private_work(asio::io_context& ctx) {
  namespace d = asio::detail;
  auto& sched = asio::use_service<d::scheduler>(ctx);
  auto* info = static_cast<d::scheduler_thread_info*>(d::call_stack<d::thread_context, d::thread_info_base>::contains(&sched));
  if (info == nullptr) return;
  d::op_queue<d::scheduler_operation> ops;
  long n = 0;
  while (d::scheduler_operation* op = info->private_op_queue.front()) {
    info->private_op_queue.pop();
    ops.push(op);
    ++n;
  }
  if (n == 0) return;
  for (long i = 0; i < n; ++i) sched.work_started();
  info->private_outstanding_work -= n;
  sched.post_deferred_completions(ops);
}

}  // namespace

asio::io_context& io() { return runtime().ctx; }
asio::io_context& context() { return instance().ctx; }
Executor executor() { return io().get_executor(); }
bool started() { return g_workers.load(std::memory_order_acquire); }
std::uint64_t fork_generation() { return core::sync::generation(); }
TaskStrand task_strand(std::size_t depth) {
  std::shared_ptr<CancelToken> token;
  if (depth != 0) {
    token = std::make_shared<CancelToken>();
    token->mark_nested(depth);
  }
  return asio::make_strand(TaskExecutor(WorkerExecutor(io()), std::move(token)));
}
bool on_worker_thread() { return t_is_worker; }
bool on_runtime_thread() { return t_is_worker || t_is_blocking; }
bool on_blocking_thread() { return t_is_blocking; }
std::size_t worker_count() { return runtime().count; }

void post_blocking(std::function<void()> job, Lane lane) { runtime().blocking.post(std::move(job), lane); }
std::size_t nested_depth() {
  if (t_is_blocking) return t_job_depth + 1;
  return t_is_worker ? CancelToken::current_depth() : 0;
}
std::size_t blocking_pool_limit(std::size_t depth) { return BlockingPool::bound(depth); }
std::size_t blocking_pool_ceiling(std::size_t depth) { return BlockingPool::ceiling(depth); }
Clock::duration blocking_pool_stall() { return BlockingPool::kStall; }
void leave_pool_after_job() {
  if (t_is_blocking) t_leave_after_job = true;
}

std::optional<Clock::time_point> deadline_after(Clock::duration d) {
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return std::nullopt;
  return now + d;
}

void watch_deadline(DeadlineWatch& w, Clock::time_point at) { runtime().deadlines.watch(w, at); }

bool unwatch_deadline(DeadlineWatch& w) { return runtime().deadlines.unwatch(w); }

void DeadlineWatch::abandon() noexcept { instance().deadlines.abandon(*this); }

void throw_if_cancel_asked() {
  if (CancelToken::current_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  if (!e) return "task finished";
  if (is_cancellation(e)) return "task was cancelled";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("task panicked: {}", ex.what());
  } catch (...) {
    return "task panicked";
  }
}

namespace detail {

Executor pool_side_executor() { return context().get_executor(); }

struct LendWorker::Impl {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The stand-in is detached: when the lender resumes, the stand-in finishes the
// handler it is running (which may itself wait on the lender's progress) and
// then leaves.
LendWorker::LendWorker() : impl_(std::make_unique<Impl>()) {
  share_private_work(io());
  std::thread([done = impl_->done] {
    t_is_worker = true;
    auto& ctx = io();
    while (!done->load(std::memory_order_acquire)) {
      try {
        ctx.run_one_for(std::chrono::milliseconds(20));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // A handler threw past its task; keep serving.
      }
    }
    // Work queued by the last handler stays in the shared queue without a
    // wake-up (the scheduler expects this thread to run it next); wake a
    // worker for it, or it waits until something else wakes one.
    asio::post(ctx, [] {});
  }).detach();
}

LendWorker::~LendWorker() { impl_->done->store(true, std::memory_order_release); }

}  // namespace detail

}  // namespace core::rt
