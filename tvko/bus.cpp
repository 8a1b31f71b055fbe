// Python classes "BusConfig" and "Bus": the settings of a bus session and the
// open session with its two publishing shortcuts.
#include "tvko/bus.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/loader.hpp"
#include "core/json.hpp"
#include "tvko/bridge.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::bus {

using ::bus::session::Bus;
using ::bus::session::BusConfig;
using ::bus::session::SessionHandle;
using bridge::Produce;
using core::json::Value;
using core::rt::Task;

// The test runs at each use rather than once at import, because a fork can happen at any moment
// after the module is loaded.
void refuse_after_fork() {
  if (::bus::zenoh::inherited()) kit::raise(PyExc_RuntimeError, ::bus::zenoh::kForkedText);
}

BusHandle bus_arg(py::handle value, const char* arg) {
  // The type is checked first, so a wrong argument is a TypeError even in a forked child. The
  // handle taken here is one more owner of the same locked bus: a task given it keeps the bus
  // alive after Python drops the object.
  BusHandle handle = kit::to_instance<PyBus>(value, arg).handle;
  refuse_after_fork();
  return handle;
}

// into_session consumes the Bus it is called on, so it gets a copy made under the lock, and the
// shared Bus stays usable for publishing and for later callers.
Task<SessionHandle> session_from_bus(BusHandle bus) {
  auto guard = co_await bus->lock();
  Bus copy(*guard);
  co_return std::move(copy).into_session();
}

std::string json_text(py::handle data) { return core::json::to_string(utils::py_to_json(data)); }

::bus::zenoh::Outbox::Done complete_on_put(std::shared_ptr<bridge::Pending> pending) {
  // The callback shares ownership of pending, so the awaitable's state lives until the layer
  // reports. An empty Produce means success, like the nullptr of publish_task.
  return [pending = std::move(pending)](core::Status<std::string> put) {
    pending->complete(put.ok() ? bridge::Produce() : bridge::raise_runtime_error(std::move(put).error()));
  };
}

namespace {

// ------------------------------------------------------------- BusConfig

struct PyBusConfig {
  // Held by value: create copies it, so changing a BusConfig afterwards does not affect a bus
  // being opened from it.
  BusConfig config;
};

py::object opt_text(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::object(py::none()); }

// An absent list reads as None, an empty one as []. The list is built anew at each read, so
// appending to config.connect in Python changes nothing; the attribute has to be assigned.
py::object opt_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return py::none();
  py::list out;
  for (const auto& item : *v) out.append(py::str(item));
  return out;
}

// All or nothing: ["a", "b"] gives both strings, ["a", 1] gives no list rather than ["a"], and []
// gives a present but empty list.
std::optional<std::vector<std::string>> string_list(const Value& bus, const char* key) {
  auto it = bus.find(key);
  if (it == bus.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The settings under the configuration keys bus.mode, bus.connect, bus.listen
// and bus.peer; the defaults when nothing can be loaded.
BusConfig config_from_files() {
  BusConfig out;
  ::config::ConfigLoader loader(::config::MergeStrategy::Override);
  loader.discover_locations();
  auto loaded = loader.load_sync();
  // A failed load is not reported to the caller. Below, each key is judged alone: a mode of 5
  // keeps the default mode while a valid peer beside it still applies.
  if (!loaded.ok() || !loaded.value().is_object()) return out;
  auto bus = loaded.value().find("bus");
  if (bus == loaded.value().end() || !bus->is_object()) return out;
  if (auto mode = bus->find("mode"); mode != bus->end() && mode->is_string()) out.mode = mode->get<std::string>();
  out.connect = string_list(*bus, "connect");
  out.listen = string_list(*bus, "listen");
  if (auto peer = bus->find("peer"); peer != bus->end() && peer->is_string()) out.peer = peer->get<std::string>();
  return out;
}

// ------------------------------------------------------------------- Bus

Task<Produce> create_task(BusConfig config) {
  auto pending = Bus::open(std::move(config));
  Bus bus = co_await std::move(pending);
  auto handle = std::make_shared<core::rt::AsyncLocked<Bus>>(std::move(bus));
  // Building a Python object needs the interpreter lock, which this task does not take, so it
  // returns a callable that makes the PyBus later. The captured handle keeps the open bus alive
  // until then.
  co_return [handle]() { return py::cast(PyBus{handle}); };
}

// The strings and the handle are taken by value because the coroutine outlives the call that
// started it. The guard is held until the publish has finished, so the next holder of the lock
// starts after this message's outcome is known.
Task<Produce> publish_task(BusHandle bus, core::rt::AsyncMutex::Place place, std::string topic, std::string payload) {
  auto guard = co_await bus->lock(std::move(place));
  auto pending = guard->publish(std::move(topic), std::move(payload));
  auto status = co_await std::move(pending);
  if (!status.ok()) co_return bridge::raise_runtime_error(status.error().display());
  co_return nullptr;
}

// Registered without the fork check of bus::method, so it makes its own, with the text for
// opening. A config of the wrong type raises at the call, while opening happens in the spawned
// task.
py::object create(const kit::Args& a) {
  if (::bus::zenoh::inherited()) kit::raise(PyExc_RuntimeError, ::bus::zenoh::kForkedOpenText);
  BusConfig config;
  if (a[0].is_none()) {
    config = config_from_files();
  } else {
    config = kit::to_instance<PyBusConfig>(a[0], "config").config;
  }
  return bridge::spawn_awaitable(create_task(std::move(config)));
}

// With the bus lock free, queues the message in the session's outbox on the
// caller's thread without the interpreter lock, and returns an awaitable that
// is complete at once while the outbox has room, after waiting a little for it
// while the layer is taking messages (else once the layer took the message);
// otherwise (or on a worker thread) a task waits for the lock in the place
// taken at the call, so a later call of this thread cannot overtake it.
py::object publish(PyBus& self, std::string topic, std::string payload) {
  if (!core::rt::on_worker_thread()) {
    py::object loop = bridge::running_loop();
    // try_lock does not wait, so the caller is not blocked here by a task that holds the bus lock;
    // it falls through to the queued path below.
    if (auto guard = self.handle->try_lock()) {
      py::object future;
      ::bus::zenoh::Outbox::Done done;
      bool room = (*guard)->has_room();
      if (!room) {
        // The wait can take time, so other Python threads may run meanwhile. The bus lock stays
        // held, which keeps other publishers of this bus out.
        py::gil_scoped_release release;
        room = (*guard)->wait_for_room();
      }
      if (!room) {
        // Made after the wait has taken the interpreter lock back, and before publish_now, because
        // the callback must exist when the message is handed over. With room in the outbox, done
        // and future stay empty.
        auto [made, pending] = bridge::pending_awaitable(loop);
        future = std::move(made);
        done = complete_on_put(std::move(pending));
      }
      // Starts as success only because it must be declared outside the block that releases the
      // interpreter lock; publish_now's result replaces it.
      core::Status<::bus::error::ZenohError> status = core::Unit{};
      {
        py::gil_scoped_release release;
        status = (*guard)->publish_now(topic, payload, std::move(done));
      }
      guard.reset();
      // A refused message is reported through the awaitable, not raised by the call. A future made
      // above for the full outbox is dropped in that case.
      if (!status.ok()) return bridge::ready_awaitable(loop, bridge::raise_runtime_error(status.error().display()));
      if (future) return future;
      return bridge::ready_awaitable(loop, nullptr);
    }
  }
  auto place = self.handle->reserve();
  return bridge::spawn_awaitable(publish_task(self.handle, std::move(place), std::move(topic), std::move(payload)));
}

py::object publish_text(PyBus& self, const kit::Args& a) {
  std::string topic = kit::to_str(a[0], "topic");
  std::string payload = kit::to_str(a[1], "payload");
  return publish(self, std::move(topic), std::move(payload));
}

py::object publish_json(PyBus& self, const kit::Args& a) {
  std::string topic = kit::to_str(a[0], "topic");
  // The conversion runs at the call, so unsuitable data raises there and nothing is queued. The
  // str hi is sent with its JSON quotes, whereas publish_text sends the bare characters.
  std::string payload = json_text(a[1]);
  return publish(self, std::move(topic), std::move(payload));
}

}  // namespace

void define_bus_config(py::module_& m) {
  py::options options;
  // The doc strings carry their own signature, ended by the "--" line that Python reads as the
  // text signature, so pybind11 must not put a generated one before it. The setting ends with the
  // options object.
  options.disable_function_signatures();
  auto cls = kit::define_class<PyBusConfig>(m, "BusConfig",
                                            "BusConfig(mode=..., connect=None, listen=None, peer=None)\n--\n\n");
  kit::init(cls, "BusConfig.__new__", {kit::opt("mode"), kit::opt("connect"), kit::opt("listen"), kit::opt("peer")},
            [](const kit::Args& a) {
              auto out = new PyBusConfig;
              // A missing mode is "peer"; None is refused like any non-str.
              if (a.given(0)) out->config.mode = kit::to_str(a[0], "mode");
              out->config.connect = kit::to_opt_str_list(a[1], "connect");
              out->config.listen = kit::to_opt_str_list(a[2], "listen");
              out->config.peer = kit::to_opt_str(a[3], "peer");
              return out;
            });
  // The setters use the same converters as the constructor, so both accept the same values: mode
  // has to be a str, while the other three also take None.
  kit::property(
      cls, "mode", [](const PyBusConfig& c) { return py::str(c.config.mode); },
      [](PyBusConfig& c, py::handle v, const char* name) { c.config.mode = kit::to_str(v, name); });
  kit::property(
      cls, "connect", [](const PyBusConfig& c) { return opt_list(c.config.connect); },
      [](PyBusConfig& c, py::handle v, const char* name) { c.config.connect = kit::to_opt_str_list(v, name); });
  kit::property(
      cls, "listen", [](const PyBusConfig& c) { return opt_list(c.config.listen); },
      [](PyBusConfig& c, py::handle v, const char* name) { c.config.listen = kit::to_opt_str_list(v, name); });
  kit::property(
      cls, "peer", [](const PyBusConfig& c) { return opt_text(c.config.peer); },
      [](PyBusConfig& c, py::handle v, const char* name) { c.config.peer = kit::to_opt_str(v, name); });
}

void define_bus(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyBus>(m, "Bus", "");
  // No constructor is registered here, as opening a bus is asynchronous: a Bus comes from awaiting
  // create.
  kit::class_method(cls, "create($cls, config=None)\n--\n\n", {kit::opt("config")}, create);
  bus::method(cls, "publish_text($self, topic, payload)\n--\n\n", {"topic", "payload"}, publish_text);
  bus::method(cls, "publish_json($self, topic, data)\n--\n\n", {"topic", "data"}, publish_json);
}

}  // namespace tvko_native::bus
