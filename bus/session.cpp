/*
 * Turns bus settings into configuration text, opens the session on the blocking pool and publishes
 * through publishers made for one call. Bus::open chains the first two steps. Copies of a Bus
 * share one session handle and one task list, and destroying a copy aborts the listed tasks if the
 * list's lock is free at that moment.
 */
#include "bus/session.hpp"

#include "bus/publisher.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace bus::session {

std::string config_text(const BusConfig& config) {
  // The brace stays open for the optional members and is closed last. A mode other than router
  // becomes peer, so a default config gives {"mode": "peer"}.
  std::string text = config.mode == "router" ? R"({"mode": "router")" : R"({"mode": "peer")";
  if (config.listen) {
    text += R"(, "listen": {"endpoints": )";
    text += core::json::to_string(core::json::Value(*config.listen));
    text += "}";
  }
  if (config.connect) {
    text += R"(, "connect": {"endpoints": )";
    text += core::json::to_string(core::json::Value(*config.connect));
    text += "}";
  }
  text += "}";
  return text;
}

core::rt::Task<SessionHandle> open_session(std::string json5) {
  // A named job: the coroutine rules of core/runtime.hpp.
  auto job = [text = std::move(json5)]() -> core::Result<std::shared_ptr<zenoh::Session>, std::string> {
    bool used_default = false;
    std::string refusal;
    auto opened = zenoh::open_session(text, &used_default, &refusal);
    if (!opened.ok()) return core::Err{std::move(opened).error()};
    // The fallback may listen and scout where the caller did not ask to: say so.
    if (used_default) {
      TVKO_WARN("bus::session", "the messaging layer refused the session configuration {} ({}); using its default "
                "configuration instead", text, refusal);
    }
    return std::shared_ptr<zenoh::Session>(std::move(opened).value());
  };
  auto opened = co_await core::rt::spawn_blocking(std::move(job));
  if (!opened.ok()) throw core::Panic("failed to open the bus session: " + opened.error());
  co_return std::move(opened).value();
}

core::rt::Task<Bus> Bus::open(BusConfig config) {
  std::string text = config_text(config);
  auto session = co_await open_session(std::move(text));
  co_return Bus(std::move(session));
}

Bus::Bus(SessionHandle session) : session_(std::move(session)), tasks_(std::make_shared<TaskList>()) {}

Bus::~Bus() {
  // The list is null in a Bus that was moved from, which then has nothing to abort.
  if (!tasks_) return;
  auto guard = tasks_->mutex.try_lock();
  if (!guard) return;
  auto handles = std::move(tasks_->handles);
  tasks_->handles.clear();
  for (auto& h : handles) h.abort();
}

SessionHandle Bus::into_session() && {
  SessionHandle out = session_;
  // Moving into a local empties this Bus and runs the destructor on return, which aborts the
  // tasks; the session lives on through out.
  Bus dropped(std::move(*this));
  return out;
}

core::Status<ZenohError> Bus::publish_now(const std::string& key, std::string_view value,
                                         zenoh::Outbox::Done done) const {
  publisher::Publisher temporary{key, session_};
  return temporary.publish_now(value, std::move(done));
}

// Without a session there is no outbox to wait for, so the answer is yes.
bool Bus::has_room() const { return !session_ || session_->outbox().has_room(); }

bool Bus::wait_for_room() const { return !session_ || session_->outbox().wait_for_room(); }

core::rt::Task<core::Status<ZenohError>> Bus::publish(std::string key, std::string value) const {
  // The publisher lives in the coroutine frame, so it outlasts the awaited publish.
  publisher::Publisher temporary{std::move(key), session_};
  co_return co_await temporary.publish(std::move(value));
}

}  // namespace bus::session
