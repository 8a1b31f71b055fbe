// First-in-first-out asynchronous mutex: waiters are served in arrival order,
// and a cancelled wait leaves the queue without taking the lock.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace core::rt {

class AsyncMutex {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Making one does not start the runtime's workers.
  AsyncMutex() : token_(context(), 1) { token_.try_send(boost::system::error_code{}); }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->token_.try_send(boost::system::error_code{});
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock() {
    co_await token_.async_receive(asio::use_awaitable);
    co_return Guard(this);
  }
  Guard try_lock() {
    bool got = token_.try_receive([](boost::system::error_code) {});
    return got ? Guard(this) : Guard();
  }

 private:
  Chan token_;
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

  Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace core::rt
