/*
 * Turns a text into a queued put: it is split into payload parts, checked against the size limit
 * and pushed to the session's outbox with the shared declared publisher. The first publish to get
 * that far declares the publisher under a mutex; later ones read it without locking. An awaited
 * publish returns once queued while the outbox has room, and otherwise waits for the callback of
 * its own put.
 */
#include "bus/publisher.hpp"

#include <cstring>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/codec.hpp"

namespace bus::publisher {

core::Result<std::shared_ptr<const zenoh::PublisherHandle>, ZenohError> Publisher::handle() const {
  // Declared already: `handle` never changes once `ready` is set.
  if (declared->ready.load(std::memory_order_acquire) != nullptr) return declared->handle;
  std::lock_guard lock(declared->mutex);
  // Checked again under the mutex: another thread may have declared it while this one waited.
  if (!declared->handle) {
    auto made = zenoh::PublisherHandle::declare(*session, key);
    if (!made.ok()) return core::Err{ZenohError::Session(made.error())};
    declared->handle = std::make_shared<const zenoh::PublisherHandle>(std::move(made).value());
    // Set last, so a thread that sees `ready` also sees the finished `handle`.
    declared->ready.store(declared->handle.get(), std::memory_order_release);
  }
  return declared->handle;
}

// Without a session there is nothing to wait for; publish_now() then reports NotConnected.
bool Publisher::has_room() const { return !session || session->outbox().has_room(); }

bool Publisher::wait_for_room() const { return !session || session->outbox().wait_for_room(); }

core::Status<ZenohError> Publisher::publish_now(std::string_view value, zenoh::Outbox::Done done) const {
  if (!session) return core::Err{ZenohError::NotConnected()};
  // Checked before the outbox: the put would fail only on the blocking pool.
  if (zenoh::inherited()) return core::Err{ZenohError::Session(zenoh::kForkedText)};
  auto parts = codec::Codec::split(value);
  if (!parts.ok()) return core::Err{ZenohError::Serialization(parts.error().display())};
  // The text, then the root record after it.
  const auto& [head, tail] = parts.value();
  if (auto why = zenoh::over_limit(head.size() + tail.size())) return core::Err{ZenohError::Session(*why)};
  if (declared->ready.load(std::memory_order_acquire) != nullptr) {
    session->outbox().push(declared->handle, head, tail, std::move(done), session);
  } else {
    auto declared_handle = handle();
    if (!declared_handle.ok()) return core::Err{std::move(declared_handle).error()};
    session->outbox().push(declared_handle.value(), head, tail, std::move(done), session);
  }
  return core::Unit{};
}

core::rt::Task<core::Status<ZenohError>> Publisher::publish(std::string value) const {
  if (has_room()) co_return publish_now(value);
  // The outbox is full: wait (holding no worker) until the layer takes it.
  // The channel carries the layer's refusal, if any.
  using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
  // Has room for one result, so it is kept if the put finishes before the receive below starts.
  auto taken = std::make_shared<Chan>(co_await boost::asio::this_coro::executor, 1);
  auto queued = publish_now(value, [taken](core::Status<std::string> put) {
    std::optional<std::string> refusal;
    if (!put.ok()) refusal = std::move(put).error();
    taken->try_send(boost::system::error_code{}, std::move(refusal));
  });
  // Nothing was queued, so the callback would never run and the wait below would not end.
  if (!queued.ok()) co_return queued;
  auto refusal = co_await taken->async_receive(boost::asio::use_awaitable);
  if (refusal) co_return core::Err{ZenohError::Session(*refusal)};
  co_return core::Unit{};
}

}  // namespace bus::publisher
