#include "bus/publisher.hpp"

#include "bus/codec.hpp"

namespace bus::publisher {

core::Result<Publisher::Ready, ZenohError> Publisher::prepare(const std::string& value) const {
  if (!session) return core::Err{ZenohError::NotConnected()};
  auto payload = codec::Codec::encode(value);
  if (!payload.ok()) return core::Err{ZenohError::Serialization(payload.error().display())};
  std::lock_guard lock(declared->mutex);
  if (!declared->handle) {
    auto made = zenoh::PublisherHandle::declare(*session, key);
    if (!made.ok()) return core::Err{ZenohError::Session(made.error())};
    declared->handle = std::make_shared<const zenoh::PublisherHandle>(std::move(made).value());
  }
  return Ready{declared->handle, std::move(payload).value()};
}

core::Status<ZenohError> Publisher::publish_now(const std::string& value) const {
  auto ready = prepare(value);
  if (!ready.ok()) return core::Err{std::move(ready).error()};
  auto put = ready.value().handle->put(ready.value().payload);
  if (!put.ok()) return core::Err{ZenohError::Session(put.error())};
  return core::Unit{};
}

core::rt::Task<core::Status<ZenohError>> Publisher::publish(std::string value) const {
  auto ready = prepare(value);
  if (!ready.ok()) co_return core::Err{std::move(ready).error()};
  // A busy link blocks the put: it waits off the workers, which a receiving
  // task may need to make room.
  auto job = [r = std::move(ready).value()]() { return r.handle->put(r.payload); };
  auto put = co_await zenoh::wait_off_workers(std::move(job));
  if (!put.ok()) co_return core::Err{ZenohError::Session(put.error())};
  co_return core::Unit{};
}

}  // namespace bus::publisher
