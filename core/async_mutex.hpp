// A one-slot wake-up for one waiter at a time, and the first-in-first-out
// asynchronous mutex built on it. A caller's place in line is fixed when it
// is taken (`reserve`, on any thread, or at the start of `lock`), not when
// its task first runs, so calls made one after another are served in that
// order. A cancelled wait leaves the line without taking the lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace core::rt {

// A wake-up one side sets (`notify`, any thread, never waiting) and one
// waiter at a time takes. The flag is what counts; the channel only wakes
// the waiter, which looks at the flag before it parks and after it wakes.
// A one-slot channel whose waiting receive was cancelled refuses every send
// until a receiver waits again (as Asio 1.26 leaves it), so a wake-up sent
// in between would be lost: a wait cancelled at the channel resets it.
class Wake {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  explicit Wake(asio::io_context& ctx) : chan_(ctx, 1) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void notify() {
    set_.store(true, std::memory_order_release);
    chan_.try_send(boost::system::error_code{});
  }

  // Takes the wake-up if it is set.
  bool try_take() { return set_.exchange(false, std::memory_order_acq_rel); }

  // Waits for the wake-up and takes it.
  Task<void> wait() {
    for (;;) {
      if (try_take()) co_return;
      boost::system::error_code ec;
      co_await chan_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {  // the receive was cancelled
        chan_.reset();
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // The same, at most until `deadline`: false when it passed first.
  Task<bool> wait_until(Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (try_take()) co_return true;
      if (Clock::now() >= deadline) co_return false;
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      boost::system::error_code ec;
      boost::system::error_code timer_ec;
      co_await (chan_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
      if (ec) chan_.reset();  // the receive was cancelled
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // Calls `f` once the wake-up of `w` is set, taking it; never cancelled.
  template <class F>
  static void then(std::shared_ptr<Wake> w, F f) {
    if (w->try_take()) {
      f();
      return;
    }
    Wake& self = *w;
    self.chan_.async_receive([w = std::move(w), f = std::move(f)](boost::system::error_code) mutable {
      then(std::move(w), std::move(f));
    });
  }

 private:
  std::atomic<bool> set_{false};
  Chan chan_;
};

class AsyncMutex {
  // Opened once by the holder before it, taken once by the holder after it.
  // Making one does not start the runtime's workers.
  struct Gate {
    std::shared_ptr<Wake> open = std::make_shared<Wake>(context());
    void pass() { open->notify(); }
  };

 public:
  AsyncMutex() : tail_(std::make_shared<Gate>()) { tail_->pass(); }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Gate> mine) : mine_(std::move(mine)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mine_ = std::move(o.mine_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto g = std::exchange(mine_, nullptr)) g->pass();
    }
    explicit operator bool() const { return mine_ != nullptr; }

   private:
    std::shared_ptr<Gate> mine_;
  };

  // A place in line. Dropped without being used, it passes the lock on once
  // its turn comes.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (prev_ && mine_) Wake::then(prev_->open, [mine = mine_] { mine->pass(); });
    }

   private:
    friend class AsyncMutex;
    Place(std::shared_ptr<Gate> prev, std::shared_ptr<Gate> mine) : prev_(std::move(prev)), mine_(std::move(mine)) {}
    std::shared_ptr<Gate> prev_;
    std::shared_ptr<Gate> mine_;
  };

  Place reserve() {
    auto mine = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    auto prev = std::exchange(tail_, mine);
    return Place(std::move(prev), std::move(mine));
  }

  // Waits for the turn of `place`.
  static Task<Guard> lock(Place place) {
    co_await place.prev_->open->wait();
    place.prev_.reset();
    co_return Guard(std::move(place.mine_));
  }
  Task<Guard> lock() { return lock(reserve()); }

  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (!tail_->open->try_take()) return Guard();
    tail_ = std::make_shared<Gate>();
    return Guard(tail_);
  }

 private:
  core::sync::Mutex mutex_;
  std::shared_ptr<Gate> tail_;  // opened when the last one in line lets go
};

// A value guarded by an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  template <class... A>
  explicit AsyncLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  AsyncMutex::Place reserve() { return mutex_.reserve(); }
  Task<Guard> lock(AsyncMutex::Place place) {
    auto locking = AsyncMutex::lock(std::move(place));
    auto held = co_await std::move(locking);
    co_return Guard(std::move(held), &value_);
  }
  Task<Guard> lock() { return lock(mutex_.reserve()); }
  // The lock when nobody holds it or waits for it; nullopt otherwise.
  std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(held), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace core::rt
