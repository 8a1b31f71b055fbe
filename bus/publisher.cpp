#include "bus/publisher.hpp"

#include "bus/codec.hpp"

namespace bus::publisher {

core::rt::Task<core::Status<ZenohError>> Publisher::publish(std::string value) const {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  auto payload = codec::Codec::encode(value);
  if (!payload.ok()) co_return core::Err{ZenohError::Serialization(payload.error().display())};
  auto declared = zenoh::PublisherHandle::declare(*session, key);
  if (!declared.ok()) co_return core::Err{ZenohError::Session(declared.error())};
  auto put = declared.value().put(payload.value());
  if (!put.ok()) co_return core::Err{ZenohError::Session(put.error())};
  co_return core::Unit{};
}

}  // namespace bus::publisher
