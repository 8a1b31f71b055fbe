#include "core/log.hpp"

namespace core::log {

std::atomic<Backend*>& backend_slot() {
  static std::atomic<Backend*> slot{nullptr};
  return slot;
}

void install(Backend* backend) { backend_slot().store(backend, std::memory_order_release); }

}  // namespace core::log
