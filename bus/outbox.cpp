/*
 * Queues puts on the publishing thread and makes them on a blocking-pool thread. A push appends to
 * the shared batch under the mutex and posts a drain job if none is running; the job swaps the
 * whole batch out and calls the layer with the mutex released, so pushes go on meanwhile. The
 * count of waiting bytes links the two sides: push raises it, drain lowers it, and publishers wait
 * on it for room.
 */
#include "bus/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "core/log_summed.hpp"
#include "core/runtime.hpp"

namespace bus::zenoh {

void Outbox::push(const std::shared_ptr<const PublisherHandle>& publisher, std::string_view head,
                  std::span<const std::uint8_t> tail, Done done, const std::shared_ptr<Session>& keep) {
  const std::size_t size = head.size() + tail.size();
  Item item{publisher.get(), std::nullopt, 0, size, std::move(done)};
  // A large payload is copied before the mutex is taken, so other publishers don't wait for the
  // copy: 4088 bytes of head and 8 of tail make 4096 and get a buffer of their own.
  if (size >= kInlineBelow) {
    item.payload.emplace(size);
    if (!head.empty()) std::memcpy(item.payload->data(), head.data(), head.size());
    if (!tail.empty()) std::memcpy(item.payload->data() + head.size(), tail.data(), tail.size());
  }
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!queued_.keep) queued_.keep = keep;
    // Runs of puts for one publisher share one held reference: A, A, B, A stores A, B, A.
    if (queued_.last != publisher.get()) {
      queued_.publishers.push_back(publisher);
      queued_.last = publisher.get();
    }
    if (!item.payload) {
      // An offset rather than a pointer, as growing `bytes` may move its storage.
      item.at = queued_.bytes.size();
      queued_.bytes.insert(queued_.bytes.end(), head.begin(), head.end());
      queued_.bytes.insert(queued_.bytes.end(), tail.begin(), tail.end());
    }
    queued_.items.push_back(std::move(item));
    bytes_.fetch_add(size, std::memory_order_relaxed);
    start = !std::exchange(draining_, true);
    pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  if (start) core::rt::post_blocking([self = shared_from_this()] { self->drain(); });
}

// A push made before `seen` is read goes unnoticed here, so drain() checks the queue again under
// the mutex.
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
  // Later callers then fail at once, until taken() clears the flag.
  if (!room) stalled_.store(true, std::memory_order_relaxed);
  return room;
}

namespace {

std::chrono::steady_clock::time_point settled_at(std::chrono::steady_clock::rep last_put) {
  // No put yet: the result is the clock's epoch, so there is nothing to settle.
  if (last_put == 0) return {};
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_put)) + Outbox::kSettle;
}

}  // namespace

void Outbox::wait_sent(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    if (!idle_.wait_until(lock, deadline, [this] { return !draining_; })) return;
  }
  std::this_thread::sleep_until(std::min(settled_at(last_put_.load(std::memory_order_relaxed)), deadline));
}

bool Outbox::sent() {
  {
    std::lock_guard lock(mutex_);
    if (draining_) return false;
  }
  return settled_at(last_put_.load(std::memory_order_relaxed)) <= std::chrono::steady_clock::now();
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
  Batch batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (queued_.items.empty()) {
        lock.unlock();
        const bool more = linger();
        lock.lock();
        if (!more && queued_.items.empty()) {
          // Cleared under the lock that found the queue empty: a push comes either before, and is
          // drained, or after, and posts a new job.
          draining_ = false;
          idle_.notify_all();
          break;
        }
      }
      batch.swap(queued_);
    }
    // Bytes leave the count as the layer takes them, in steps, so a stream of
    // small messages does not touch the shared count for each one.
    std::size_t taken_bytes = 0;
    for (Item& item : batch.items) {
      taken_bytes += item.length;
      auto put = item.payload ? item.publisher->put(std::move(*item.payload))
                              : item.publisher->put(std::string_view(reinterpret_cast<const char*>(batch.bytes.data()) +
                                                                         item.at,
                                                                     item.length),
                                                    {});
      // With 100-byte messages the count drops after 656 of them (65,600 bytes), or at once for an
      // item with `done` or while a publisher waits.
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
    // Stored before draining_ can turn false, so wait_sent() and sent() measure kSettle from the
    // last batch.
    last_put_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    batch.clear();
  }
  if (refused != 0) {
    TVKO_WARN_SUMMED("bus::publisher", "refused", refused, [why](std::uint64_t total) {
      return fmt::format("the messaging layer refused {} published messages: {}", total, why);
    });
  }
}

}  // namespace bus::zenoh
