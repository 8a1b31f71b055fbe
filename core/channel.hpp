// Bounded multi-producer channel. The channel closes when every Sender is gone
// or the Receiver is gone; a receiver drains what was sent before the close.
//
// The queue is our own (mutex + deque): Asio's channel drops buffered values
// on close and leaves blocked senders waiting. Waiters park on a one-shot
// notification and re-check the queue when woken.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace core::rt {

namespace detail {
template <class T>
struct ChannelCore {
  using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  using Waiters = std::vector<std::shared_ptr<Notify>>;

  explicit ChannelCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  const std::size_t capacity;
  core::sync::Mutex mutex;
  std::deque<T> queue;
  bool closed = false;  // no more sends; the receiver drains what is queued
  Waiters receivers;    // parked in recv
  Waiters senders_waiting;  // parked in send (queue full)
  std::atomic<std::size_t> senders{0};

  static void wake_all(Waiters& ws) {
    for (auto& w : ws) w->try_send(boost::system::error_code{});
    ws.clear();
  }
  static void forget(Waiters& ws, const std::shared_ptr<Notify>& w) {
    ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
  }

  // Parks until woken; a cancelled wait leaves the list and rethrows.
  static Task<void> park(ChannelCore& core, Waiters ChannelCore::*list, std::shared_ptr<Notify> w) {
    boost::system::error_code ec;
    try {
      co_await w->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      ec = asio::error::operation_aborted;
    }
    if (ec) {
      {
        std::lock_guard lock(core.mutex);
        forget(core.*list, w);
      }
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // Closes for sending; queued values stay for the receiver.
  void close_sending() {
    std::lock_guard lock(mutex);
    closed = true;
    wake_all(receivers);
    wake_all(senders_waiting);
  }
  // The receiver is gone: drop what is queued and fail every sender.
  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(queue);
      wake_all(receivers);
      wake_all(senders_waiting);
    }
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->senders.fetch_add(1);
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the channel is closed (the value is dropped).
  Task<bool> send(T value) {
    if (!core_) co_return false;
    using Core = detail::ChannelCore<T>;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<typename Core::Notify> w;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) co_return false;
        if (core_->queue.size() < core_->capacity) {
          core_->queue.push_back(std::move(value));
          Core::wake_all(core_->receivers);
          co_return true;
        }
        w = std::make_shared<typename Core::Notify>(ex, 1);
        core_->senders_waiting.push_back(w);
      }
      auto parking = Core::park(*core_, &Core::senders_waiting, std::move(w));
      co_await std::move(parking);
    }
  }
  // Sends only if there is room right now.
  bool try_send(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (core_->closed || core_->queue.size() >= core_->capacity) return false;
    core_->queue.push_back(std::move(value));
    detail::ChannelCore<T>::wake_all(core_->receivers);
    return true;
  }
  // Blocks the calling thread until there is room (for non-runtime threads).
  bool blocking_send(T value) {
    if (!core_) return false;
    return block_on(send(std::move(value)));
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }
  // Waits until the channel is closed (its receiver gone, or closed for sending).
  Task<void> closed() {
    if (!core_) co_return;
    using Core = detail::ChannelCore<T>;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<typename Core::Notify> w;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) co_return;
        w = std::make_shared<typename Core::Notify>(ex, 1);
        core_->senders_waiting.push_back(w);
      }
      auto parking = Core::park(*core_, &Core::senders_waiting, std::move(w));
      co_await std::move(parking);
    }
  }
  // Waits until the receiver has taken every value sent so far; false when
  // the channel is closed first.
  Task<bool> drained() {
    if (!core_) co_return false;
    using Core = detail::ChannelCore<T>;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<typename Core::Notify> w;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) co_return false;
        if (core_->queue.empty()) co_return true;
        w = std::make_shared<typename Core::Notify>(ex, 1);
        core_->senders_waiting.push_back(w);
      }
      auto parking = Core::park(*core_, &Core::senders_waiting, std::move(w));
      co_await std::move(parking);
    }
  }
  void close() {
    if (core_) core_->close_sending();
  }

 private:
  void release() {
    if (core_ && core_->senders.fetch_sub(1) == 1) core_->close_sending();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    if (!core_) co_return std::nullopt;
    using Core = detail::ChannelCore<T>;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<typename Core::Notify> w;
      {
        std::lock_guard lock(core_->mutex);
        if (auto v = pop_locked()) co_return v;
        if (core_->closed) co_return std::nullopt;
        w = std::make_shared<typename Core::Notify>(ex, 1);
        core_->receivers.push_back(w);
      }
      auto parking = Core::park(*core_, &Core::receivers, std::move(w));
      co_await std::move(parking);
    }
  }
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    return pop_locked();
  }
  void close() {
    if (core_) core_->close_receiving();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    detail::ChannelCore<T>::wake_all(core_->senders_waiting);
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A bounded channel of `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace core::rt
