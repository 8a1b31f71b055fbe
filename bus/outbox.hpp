// The puts of one session, handed to the layer in the order they were made
// by one blocking-pool job at a time: a put that waits on a congested link
// (a peer that stopped reading) never holds the thread that published.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bus/zenoh.hpp"
#include "core/result.hpp"

namespace bus::zenoh {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Bytes waiting for the layer from which a publish waits until the layer
  // takes it, instead of completing at once.
  static constexpr std::size_t kRoom = std::size_t{16} << 20;

  // Called on a blocking-pool thread once the layer took the payload (or
  // refused it); must not block.
  using Done = std::function<void(core::Status<std::string>)>;

  struct Item {
    std::shared_ptr<const void> keep;  // what must outlive the put (its session)
    std::shared_ptr<const PublisherHandle> publisher;
    PutBuffer payload;
    Done done;  // none: a refusal is logged
  };

  // Whether a publish made now may complete at once.
  bool has_room() const { return bytes_.load(std::memory_order_relaxed) < kRoom; }

  // Queues `item` behind every earlier one. Never waits on the layer.
  void push(Item item);

 private:
  void drain();

  std::mutex mutex_;
  std::deque<Item> items_;
  std::atomic<std::size_t> bytes_{0};
  bool draining_ = false;
};

}  // namespace bus::zenoh
