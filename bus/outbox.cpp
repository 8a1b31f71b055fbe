#include "bus/outbox.hpp"

#include <utility>

#include "core/log_summed.hpp"
#include "core/runtime.hpp"

namespace bus::zenoh {

void Outbox::push(Item item) {
  const std::size_t size = item.payload.size();
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    bytes_.fetch_add(size, std::memory_order_relaxed);
    start = !std::exchange(draining_, true);
  }
  if (start) core::rt::post_blocking([self = shared_from_this()] { self->drain(); });
}

void Outbox::drain() {
  std::uint64_t refused = 0;
  std::string why;
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        draining_ = false;
        break;
      }
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    const std::size_t size = item->payload.size();
    auto put = item->publisher->put(std::move(item->payload));
    bytes_.fetch_sub(size, std::memory_order_relaxed);
    if (item->done) {
      item->done(std::move(put));
    } else if (!put.ok()) {
      ++refused;
      why = std::move(put).error();
    }
  }
  if (refused != 0) {
    TVKO_WARN_SUMMED("bus::publisher", "refused", refused, [why](std::uint64_t total) {
      return fmt::format("the messaging layer refused {} published messages: {}", total, why);
    });
  }
}

}  // namespace bus::zenoh
