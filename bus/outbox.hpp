// The puts of one session, handed to the layer in the order they were made
// by one blocking-pool job at a time: a put that waits on a congested link
// (a peer that stopped reading) never holds the thread that published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/zenoh.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace bus::zenoh {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Bytes waiting for the layer from which a publish waits until the layer
  // takes it, instead of completing at once.
  static constexpr std::size_t kRoom = std::size_t{2} << 20;
  // How long a publishing thread may wait for room while the layer is taking
  // messages: a link slower than the publisher then holds it back a little,
  // as a put on the calling thread would, without one wait per message.
  static constexpr std::chrono::microseconds kWaitForRoom{2000};
  // Payloads shorter than this are kept in the outbox's own bytes and copied
  // into the layer's memory by the job that puts them; longer ones are copied
  // once, into the layer's memory, by the publishing thread.
  static constexpr std::size_t kInlineBelow = 4096;

  // Called on a blocking-pool thread once the layer took the payload (or
  // refused it); must not block.
  using Done = std::function<void(core::Status<std::string>)>;

  // Whether a publish made now may complete at once.
  bool has_room() const { return bytes_.load(std::memory_order_relaxed) < kRoom; }

  // Waits up to kWaitForRoom for room; at once false while the layer has
  // taken nothing since such a wait last ran out (a stalled link). Call it
  // without the interpreter lock.
  bool wait_for_room();

  // Queues the payload `head` followed by `tail` for `publisher`, behind every
  // earlier one; `done` (none: a refusal is logged) follows the put. Never
  // waits on the layer. `keep` is what must outlive the puts (the session
  // that owns this outbox). Throws std::bad_alloc when memory runs out.
  void push(const std::shared_ptr<const PublisherHandle>& publisher, std::string_view head,
            std::span<const std::uint8_t> tail, Done done, const std::shared_ptr<Session>& keep);

  // How long the layer is given to send what it took before its session
  // closes: closing cuts off a message it is writing and drops the rest.
  static constexpr std::chrono::milliseconds kSettle{250};

  // Waits until the layer has taken every queued put and had kSettle since
  // the last one, at most until `deadline`.
  void wait_sent(std::chrono::steady_clock::time_point deadline);
  // Whether wait_sent would return at once.
  bool sent();

 private:
  struct Item {
    const PublisherHandle* publisher;  // held by the batch's `publishers`
    std::optional<PutBuffer> payload;  // none: `length` bytes at `at` in the batch's bytes
    std::size_t at = 0;
    std::size_t length = 0;
    Done done;
  };
  struct Batch {
    std::vector<Item> items;
    std::vector<std::uint8_t> bytes;
    std::vector<std::shared_ptr<const PublisherHandle>> publishers;
    const PublisherHandle* last = nullptr;  // the last of `publishers`
    std::shared_ptr<Session> keep;           // the session, while it has puts to make
    void swap(Batch& o) noexcept {
      items.swap(o.items);
      bytes.swap(o.bytes);
      publishers.swap(o.publishers);
      std::swap(last, o.last);
      keep.swap(o.keep);
    }
    void clear() {
      items.clear();
      bytes.clear();
      publishers.clear();
      last = nullptr;
      keep.reset();
    }
  };

  void drain();
  // Waits a little for a next item while one publish follows another, so a
  // steady stream needs no new job per message. Whether one came.
  bool linger();
  // Takes `n` bytes off the count, waking a publisher waiting for room.
  void taken(std::size_t n);

  core::sync::Mutex mutex_;
  Batch queued_;
  bool draining_ = false;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::uint64_t> pushed_{0};
  core::sync::CondVar room_;
  core::sync::CondVar idle_;  // the drain job has ended
  // When the layer last took a put (steady clock), 0 before the first.
  std::atomic<std::chrono::steady_clock::rep> last_put_{0};
  std::atomic<unsigned> waiting_{0};
  std::atomic<bool> stalled_{false};
};

}  // namespace bus::zenoh
