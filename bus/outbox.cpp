#include "bus/outbox.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "core/log_summed.hpp"
#include "core/runtime.hpp"

namespace bus::zenoh {

void Outbox::push(Item item, const std::shared_ptr<Session>& keep) {
  const std::size_t size = item.payload.size();
  bool start = false;
  bytes_.fetch_add(size, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    start = !std::exchange(draining_, true);
  }
  pushed_.fetch_add(1, std::memory_order_release);
  if (start) core::rt::post_blocking([this, keep] { drain(); });
}

bool Outbox::linger() {
  const std::uint64_t seen = pushed_.load(std::memory_order_acquire);
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  return pushed_.load(std::memory_order_acquire) != seen;
}

bool Outbox::wait_for_room() {
  if (has_room()) return true;
  if (stalled_.load(std::memory_order_relaxed)) return false;
  std::unique_lock lock(mutex_);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  const bool room = room_.wait_for(lock, kWaitForRoom, [this] { return has_room(); });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (!room) stalled_.store(true, std::memory_order_relaxed);
  return room;
}

void Outbox::taken(std::size_t n) {
  bytes_.fetch_sub(n, std::memory_order_relaxed);
  stalled_.store(false, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) != 0 && has_room()) {
    // Under the lock, so a waiter between its check and its wait is not missed.
    { std::lock_guard lock(mutex_); }
    room_.notify_all();
  }
}

void Outbox::drain() {
  std::uint64_t refused = 0;
  std::string why;
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (items_.empty()) {
        lock.unlock();
        const bool more = linger();
        lock.lock();
        if (!more && items_.empty()) {
          draining_ = false;
          break;
        }
      }
      batch.swap(items_);
    }
    // Bytes leave the count as the layer takes them, in steps, so a stream of
    // small messages does not touch the shared count for each one.
    std::size_t taken_bytes = 0;
    for (Item& item : batch) {
      taken_bytes += item.payload.size();
      auto put = item.publisher->put(std::move(item.payload));
      if (taken_bytes >= (std::size_t{64} << 10) || item.done || waiting_.load(std::memory_order_relaxed) != 0) {
        taken(std::exchange(taken_bytes, 0));
      }
      if (item.done) {
        item.done(std::move(put));
      } else if (!put.ok()) {
        ++refused;
        why = std::move(put).error();
      }
    }
    if (taken_bytes != 0) taken(taken_bytes);
    batch.clear();
  }
  if (refused != 0) {
    TVKO_WARN_SUMMED("bus::publisher", "refused", refused, [why](std::uint64_t total) {
      return fmt::format("the messaging layer refused {} published messages: {}", total, why);
    });
  }
}

}  // namespace bus::zenoh
