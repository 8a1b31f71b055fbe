// Receiving the texts published on a key expression, in arrival order.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bus/error.hpp"
#include "bus/session.hpp"
#include "bus/zenoh.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::subscriber {

using error::ZenohError;

class Subscriber {
 public:
  Subscriber(std::string key, session::SessionHandle session) : key(std::move(key)), session(std::move(session)) {}

  // A subscriber on `key` with its subscription declared.
  static core::rt::Task<core::Result<Subscriber, ZenohError>> with_session(std::string key,
                                                                           session::SessionHandle session);

  // Declares the subscription with a receive queue of 256 samples.
  core::rt::Task<core::Status<ZenohError>> init();

  // The next text; nullopt without a subscription, once the queue has ended,
  // or when the sample does not decode (the sample is consumed).
  core::rt::Task<std::optional<std::string>> recv();

  // As recv, giving up when `d` passes first (no sample is consumed then).
  // A duration that overflows the clock waits without a deadline.
  template <class Rep, class Period>
  core::rt::Task<std::optional<std::string>> recv_with_timeout(std::chrono::duration<Rep, Period> d) {
    return recv_until(core::rt::deadline_after(d));
  }

  core::rt::Task<std::optional<std::string>> recv_until(std::optional<core::rt::Clock::time_point> deadline);

  // As recv_until, but a sample that does not decode is skipped (logged at
  // debug level) and the wait goes on: nullopt only at the end of the queue,
  // without a subscription, or when the deadline passes.
  core::rt::Task<std::optional<std::string>> recv_text_until(std::optional<core::rt::Clock::time_point> deadline);

  // As recv_text_until, giving the sample itself (decoded).
  core::rt::Task<std::optional<zenoh::Sample>> recv_sample_until(std::optional<core::rt::Clock::time_point> deadline);

  std::string key;
  session::SessionHandle session;
  std::unique_ptr<zenoh::Subscription> subscription;
};

}  // namespace bus::subscriber
