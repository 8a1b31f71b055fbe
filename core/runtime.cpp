#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

namespace core::rt {

// What the timer's handler reaches a watch through: its owner may drop it.
struct DeadlineWatch::Taken {
  explicit Taken(DeadlineWatch* w) : watch(w) {}
  std::mutex mutex;
  DeadlineWatch* watch;
};

namespace {

thread_local bool t_is_worker = false;
thread_local bool t_is_blocking = false;
thread_local bool t_leave_after_job = false;

// Threads for blocking jobs: grows when every thread is busy, up to kMaxThreads
// (jobs beyond wait in order in the queue), and a thread that stays idle for
// a while leaves.
class BlockingPool {
 public:
  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Each idle thread takes one job once it wakes; jobs beyond those get a
    // thread of their own.
    if (queue_.size() <= static_cast<std::size_t>(idle_)) {
      // Woken after the unlock, the thread finds the lock free.
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // a busy thread will pick it up
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      throw Panic(fmt::format("OS can't spawn worker thread: {}", e.what()));
    }
  }

 static constexpr int kMaxThreads = 512;

 private:
  static constexpr auto kIdle = std::chrono::seconds(10);

  void run() {
    t_is_blocking = true;
    pthread_setname_np(pthread_self(), "tvko-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdle, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread at exit (pthread_exit)
      } catch (...) {
        // A job reports its own failures; nothing may escape the thread.
      }
      job = nullptr;
      lock.lock();
      if (t_leave_after_job) {
        t_leave_after_job = false;
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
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

  std::mutex mutex_;
  asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  List pending_;
};

// Workers: measured with the bridge and MCP benchmarks, more workers only add
// wake-ups between them (an idle CPU takes ~14 us to wake); two leave one free
// while another waits on a synchronous tool or a remote call.
constexpr std::size_t kWorkers = 2;

struct Runtime {
  Runtime() : guard(asio::make_work_guard(ctx)), deadlines(ctx) {}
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
std::atomic<std::uint64_t> g_fork_generation{0};
// Guards the start; remade in a forked child, where a parent thread may have held it.
std::mutex* g_start = new std::mutex();

// In a forked child only the forking thread exists: the parent's runtime is
// left as it is (its locks may be held by threads that are gone) and a new
// one starts at the next use.
void after_fork_in_child() {
  g_start = new std::mutex();
  g_runtime.store(nullptr, std::memory_order_release);
  g_workers.store(false, std::memory_order_release);
  g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  t_is_worker = false;
}

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

// The context, made on first use; its workers start separately.
Runtime& instance() {
  if (auto* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(*g_start);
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
    std::lock_guard lock(*g_start);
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
std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_acquire); }
TaskStrand task_strand() { return asio::make_strand(WorkerExecutor(io())); }
bool on_worker_thread() { return t_is_worker; }
bool on_runtime_thread() { return t_is_worker || t_is_blocking; }
std::size_t worker_count() { return runtime().count; }

void post_blocking(std::function<void()> job) { runtime().blocking.post(std::move(job)); }
std::size_t blocking_pool_limit() { return BlockingPool::kMaxThreads; }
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
