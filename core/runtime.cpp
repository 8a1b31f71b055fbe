#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace core::rt {

namespace {

thread_local bool t_is_worker = false;
thread_local bool t_is_blocking = false;

// Threads for blocking jobs: grows when every thread is busy, and a thread
// that stays idle for a while leaves.
class BlockingPool {
 public:
  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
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

 private:
  static constexpr int kMaxThreads = 512;
  static constexpr auto kIdle = std::chrono::seconds(10);

  void run() {
    t_is_blocking = true;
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
      } catch (...) {
        // A job reports its own failures; nothing may escape the thread.
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

struct Runtime {
  Runtime() : guard(asio::make_work_guard(ctx)) {
    count = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < count; ++i) {
      std::thread([this] {
        t_is_worker = true;
        for (;;) {
          try {
            ctx.run();
            return;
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
};

std::atomic<Runtime*> g_runtime{nullptr};

Runtime& runtime() {
  // Deliberately never destroyed: worker threads may still run at exit.
  static Runtime* rt = [] {
    auto* r = new Runtime();
    g_runtime.store(r, std::memory_order_release);
    return r;
  }();
  return *rt;
}

}  // namespace

asio::io_context& io() { return runtime().ctx; }
Executor executor() { return io().get_executor(); }
bool started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }
bool on_worker_thread() { return t_is_worker; }
bool on_runtime_thread() { return t_is_worker || t_is_blocking; }
std::size_t worker_count() { return runtime().count; }

void post_blocking(std::function<void()> job) { runtime().blocking.post(std::move(job)); }

std::optional<Clock::time_point> deadline_after(Clock::duration d) {
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return std::nullopt;
  return now + d;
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

struct LendWorker::Impl {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The stand-in is detached: when the lender resumes, the stand-in finishes the
// handler it is running (which may itself wait on the lender's progress) and
// then leaves.
LendWorker::LendWorker() : impl_(std::make_unique<Impl>()) {
  std::thread([done = impl_->done] {
    t_is_worker = true;
    auto& ctx = io();
    while (!done->load(std::memory_order_acquire)) {
      try {
        ctx.run_one_for(std::chrono::milliseconds(20));
      } catch (...) {
        // A handler threw past its task; keep serving.
      }
    }
  }).detach();
}

LendWorker::~LendWorker() { impl_->done->store(true, std::memory_order_release); }

}  // namespace detail

}  // namespace core::rt
