#include "bus/publisher.hpp"

#include "bus/codec.hpp"

namespace bus::publisher {

core::rt::Task<core::Status<ZenohError>> Publisher::publish(std::string value) const {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  auto payload = codec::Codec::encode(value);
  if (!payload.ok()) co_return core::Err{ZenohError::Serialization(payload.error().display())};
  std::shared_ptr<const zenoh::PublisherHandle> handle;
  {
    std::lock_guard lock(declared->mutex);
    if (!declared->handle) {
      auto made = zenoh::PublisherHandle::declare(*session, key);
      if (!made.ok()) co_return core::Err{ZenohError::Session(made.error())};
      declared->handle = std::make_shared<const zenoh::PublisherHandle>(std::move(made).value());
    }
    handle = declared->handle;
  }
  // A busy link blocks the put: it waits on the blocking pool, never on a
  // worker that a receiving task may need to make room.
  auto job = [handle = std::move(handle), bytes = std::move(payload).value()]() { return handle->put(bytes); };
  auto put = co_await core::rt::spawn_blocking(std::move(job));
  if (!put.ok()) co_return core::Err{ZenohError::Session(put.error())};
  co_return core::Unit{};
}

}  // namespace bus::publisher
