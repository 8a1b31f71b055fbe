/*
 * Declares a subscription that feeds a queue and hands its samples to readers, as text or whole.
 * The recv variants pop that queue: recv and recv_until take one sample whatever it holds, while
 * recv_text_until builds on recv_sample_until, which passes over samples that do not decode. init
 * must have succeeded before a read can yield anything.
 */
#include "bus/subscriber.hpp"

#include "bus/codec.hpp"
#include "core/log.hpp"

namespace bus::subscriber {

core::rt::Task<core::Result<Subscriber, ZenohError>> Subscriber::with_session(std::string key,
                                                                              session::SessionHandle session) {
  Subscriber sub(std::move(key), std::move(session));
  auto status = co_await sub.init();
  if (!status.ok()) co_return core::Err{std::move(status).error()};
  co_return std::move(sub);
}

core::rt::Task<core::Status<ZenohError>> Subscriber::init() {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  auto declared = zenoh::Subscription::declare(*session, key);
  if (!declared.ok()) co_return core::Err{ZenohError::Subscriber(declared.error())};
  subscription = std::move(declared).value();
  co_return core::Unit{};
}

core::rt::Task<std::optional<std::string>> Subscriber::recv() { return recv_until(std::nullopt); }

core::rt::Task<std::optional<std::string>> Subscriber::recv_until(
    std::optional<core::rt::Clock::time_point> deadline) {
  if (!subscription) co_return std::nullopt;
  auto sample = co_await subscription->queue().pop(deadline);
  // An ended queue, a passed deadline and an undecodable sample all give nullopt here, so a caller
  // cannot tell them apart.
  if (!sample || !sample->ready()) co_return std::nullopt;
  co_return sample->text_copy();
}

core::rt::Task<std::optional<std::string>> Subscriber::recv_text_until(
    std::optional<core::rt::Clock::time_point> deadline) {
  auto sample = co_await recv_sample_until(deadline);
  if (!sample) co_return std::nullopt;
  co_return sample->text_copy();
}

core::rt::Task<std::optional<zenoh::Sample>> Subscriber::recv_sample_until(
    std::optional<core::rt::Clock::time_point> deadline) {
  if (!subscription) co_return std::nullopt;
  for (;;) {
    // The deadline is a fixed point in time, so skipped samples do not lengthen the wait.
    auto sample = co_await subscription->queue().pop(deadline);
    if (!sample) co_return std::nullopt;
    if (sample->ready()) co_return std::move(sample);
    // The codec reads one contiguous payload; a sample kept in parts has none until it is joined.
    sample->flatten();
    auto text = codec::Codec::decode(sample->payload);
    TVKO_DEBUG("bus::subscriber", "skipping a sample on {} that does not decode: {}", key, text.error().display());
  }
}

}  // namespace bus::subscriber
