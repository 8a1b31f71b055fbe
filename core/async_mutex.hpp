// First-in-first-out asynchronous mutex. A caller's place in line is fixed
// when it is taken (`reserve`, on any thread, or at the start of `lock`), not
// when its task first runs, so calls made one after another are served in
// that order. A cancelled wait leaves the line without taking the lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace core::rt {

class AsyncMutex {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Opened once by the holder before it, received once by the holder after it.
  struct Gate {
    Chan open{context(), 1};  // making one does not start the runtime's workers
    void pass() { open.try_send(boost::system::error_code{}); }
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
      if (prev_ && mine_) prev_->open.async_receive([mine = mine_](boost::system::error_code) { mine->pass(); });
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
    co_await place.prev_->open.async_receive(asio::use_awaitable);
    place.prev_.reset();
    co_return Guard(std::move(place.mine_));
  }
  Task<Guard> lock() { return lock(reserve()); }

  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (!tail_->open.try_receive([](boost::system::error_code) {})) return Guard();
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
