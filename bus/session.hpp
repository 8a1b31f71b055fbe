// The bus session: its settings, the opening over the messaging layer, and
// the shared handle every bus object keeps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/error.hpp"
#include "bus/outbox.hpp"
#include "bus/zenoh.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::session {

using error::ZenohError;

// Shared handle to an open messaging session; the session closes when the
// last handle goes. A null handle means "no session".
using SessionHandle = std::shared_ptr<zenoh::Session>;

struct BusConfig {
  std::string mode = "peer";
  std::optional<std::vector<std::string>> connect;
  std::optional<std::vector<std::string>> listen;
  std::optional<std::string> peer;

  bool operator==(const BusConfig&) const = default;
};

// The JSON5 configuration text for a session with these settings.
std::string config_text(const BusConfig& config);

// Opens a session from a JSON5 text (the layer's default configuration when it
// refuses the text). Runs the start-up on the blocking pool; a session that
// cannot be opened is an unrecoverable failure (core::Panic).
core::rt::Task<SessionHandle> open_session(std::string json5);

class Bus {
 public:
  // A background task yielding nothing, or an error text.
  using TaskHandle = core::rt::JoinHandle<std::optional<std::string>>;
  struct TaskList {
    core::rt::AsyncMutex mutex;
    std::vector<TaskHandle> handles;
  };

  // Opens a session from `config`.
  static core::rt::Task<Bus> open(BusConfig config);

  explicit Bus(SessionHandle session);
  Bus(const Bus&) = default;
  Bus(Bus&&) noexcept = default;
  Bus& operator=(const Bus&) = delete;
  Bus& operator=(Bus&&) = delete;
  ~Bus();

  // A new shared handle to the session; this Bus is dropped.
  SessionHandle into_session() &&;
  const SessionHandle& session() const { return session_; }
  const std::shared_ptr<TaskList>& tasks() const { return tasks_; }

  // Publishes `value` on `key` through a publisher made for this one call.
  core::rt::Task<core::Status<ZenohError>> publish(std::string key, std::string value) const;
  // The same on the calling thread (see Publisher::publish_now).
  core::Status<ZenohError> publish_now(const std::string& key, std::string_view value,
                                       zenoh::Outbox::Done done = nullptr) const;
  // Whether a publish made now completes at once.
  bool has_room() const;
  // The same after waiting a little for room; without the interpreter lock.
  bool wait_for_room() const;

 private:
  SessionHandle session_;
  std::shared_ptr<TaskList> tasks_;
};

}  // namespace bus::session
