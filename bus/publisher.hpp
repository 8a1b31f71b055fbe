// Publishing texts on a key expression.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bus/error.hpp"
#include "bus/outbox.hpp"
#include "bus/session.hpp"
#include "bus/zenoh.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace bus::publisher {

using error::ZenohError;

// The layer's publisher, declared at the first successful publish and shared
// by every copy of a Publisher.
struct Declared {
  core::sync::Mutex mutex;
  std::shared_ptr<const zenoh::PublisherHandle> handle;
  // `handle` once set (it never changes after): read without the mutex.
  std::atomic<const zenoh::PublisherHandle*> ready{nullptr};
};

struct Publisher {
  std::string key;
  session::SessionHandle session;
  std::shared_ptr<Declared> declared = std::make_shared<Declared>();

  // Encodes `value` and puts it through this publisher's declared publisher
  // (declared now when there is none yet; a failed declaration is not kept).
  // Every put goes through the session's outbox, in order: this completes at
  // once while the outbox has room, else once the layer took the message.
  core::rt::Task<core::Status<ZenohError>> publish(std::string value) const;

  // Encodes `value` into the session's outbox on the calling thread, which
  // never waits on the layer: the put runs on the blocking pool. `done`, when
  // given, is called there once the layer took it. Call it without the
  // interpreter lock.
  core::Status<ZenohError> publish_now(std::string_view value, zenoh::Outbox::Done done = nullptr) const;

  // Whether a publish made now completes at once (the outbox has room).
  bool has_room() const;
  // The same after waiting a little for room (Outbox::wait_for_room). Call
  // it without the interpreter lock.
  bool wait_for_room() const;

 private:
  // The declared publisher (declared now when there is none yet).
  core::Result<std::shared_ptr<const zenoh::PublisherHandle>, ZenohError> handle() const;
};

}  // namespace bus::publisher
