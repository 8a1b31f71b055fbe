#include "bus/publisher.hpp"

#include "bus/codec.hpp"

namespace bus::publisher {

core::Result<std::shared_ptr<const zenoh::PublisherHandle>, ZenohError> Publisher::handle() const {
  std::lock_guard lock(declared->mutex);
  if (!declared->handle) {
    auto made = zenoh::PublisherHandle::declare(*session, key);
    if (!made.ok()) return core::Err{ZenohError::Session(made.error())};
    declared->handle = std::make_shared<const zenoh::PublisherHandle>(std::move(made).value());
    declared->ready.store(declared->handle.get(), std::memory_order_release);
  }
  return declared->handle;
}

core::Status<ZenohError> Publisher::publish_now(std::string_view value) const {
  if (!session) return core::Err{ZenohError::NotConnected()};
  auto parts = codec::Codec::split(value);
  if (!parts.ok()) return core::Err{ZenohError::Serialization(parts.error().display())};
  // Declared already: `declared` keeps the handle, which never changes.
  const zenoh::PublisherHandle* publisher = declared->ready.load(std::memory_order_acquire);
  if (publisher == nullptr) {
    auto declared_handle = handle();
    if (!declared_handle.ok()) return core::Err{std::move(declared_handle).error()};
    publisher = declared_handle.value().get();
  }
  // The text goes to the layer as it is, with the root record after it.
  auto put = publisher->put(parts.value().head, parts.value().tail);
  if (!put.ok()) return core::Err{ZenohError::Session(put.error())};
  return core::Unit{};
}

core::rt::Task<core::Status<ZenohError>> Publisher::publish(std::string value) const {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  auto payload = codec::Codec::encode(value);
  if (!payload.ok()) co_return core::Err{ZenohError::Serialization(payload.error().display())};
  auto declared_handle = handle();
  if (!declared_handle.ok()) co_return core::Err{std::move(declared_handle).error()};
  // A busy link blocks the put: it waits off the workers, which a receiving
  // task may need to make room.
  auto job = [h = std::move(declared_handle).value(), bytes = std::move(payload).value()]() { return h->put(bytes); };
  auto put = co_await zenoh::wait_off_workers(std::move(job));
  if (!put.ok()) co_return core::Err{ZenohError::Session(put.error())};
  co_return core::Unit{};
}

}  // namespace bus::publisher
