// Python class "Publisher": texts published on one topic through the
// session's outbox. No lock: the declared publisher is shared by every call.
#include <string>
#include <utility>

#include "bus/publisher.hpp"
#include "tvko/bridge.hpp"
#include "tvko/bus.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"

namespace tvko_native::publisher {

using ::bus::publisher::Publisher;
using bridge::Produce;
using core::rt::Task;

namespace {

struct PyPublisher {
  Publisher inner;
  ~PyPublisher() { bus::leave_after_fork(inner); }
};

Task<Produce> create_task(bus::BusHandle bus, std::string topic) {
  auto pending = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(pending);
  Publisher inner{std::move(topic), std::move(session)};
  co_return [inner]() { return py::cast(PyPublisher{inner}); };
}

Task<Produce> publish_task(Publisher publisher, std::string payload) {
  auto pending = publisher.publish(std::move(payload));
  auto status = co_await std::move(pending);
  if (!status.ok()) co_return bridge::raise_runtime_error(status.error().display());
  co_return nullptr;
}

py::object create(const kit::Args& a) {
  auto bus = bus::bus_arg(a[0], "bus");
  std::string topic = kit::to_str(a[1], "topic");
  return bridge::spawn_awaitable(create_task(std::move(bus), std::move(topic)));
}

// Queues the message in the session's outbox on the caller's thread, without
// the interpreter lock; the layer takes it on the blocking pool. While the
// outbox has room (waiting a little for it while the layer is taking
// messages) the awaitable is complete when it is returned (the loop's shared
// done future); else it completes once the layer took the message.
// A worker thread (a callback running there) hands the publish to a task
// instead.
// `payload` is read in place (the str or the text it views outlives the call).
py::object publish(const Publisher& publisher, std::string_view payload) {
  if (core::rt::on_worker_thread()) return bridge::spawn_awaitable(publish_task(publisher, std::string(payload)));
  py::object loop = bridge::running_loop();
  py::object future;
  ::bus::zenoh::Outbox::Done done;
  bool room = publisher.has_room();
  if (!room) {
    py::gil_scoped_release release;
    room = publisher.wait_for_room();
  }
  if (!room) {
    auto [made, pending] = bridge::pending_awaitable(loop);
    future = std::move(made);
    done = bus::complete_on_put(std::move(pending));
  }
  core::Status<::bus::error::ZenohError> status = core::Unit{};
  {
    py::gil_scoped_release release;
    status = publisher.publish_now(payload, std::move(done));
  }
  if (!status.ok()) return bridge::ready_awaitable(loop, bridge::raise_runtime_error(status.error().display()));
  if (future) return future;
  return bridge::done_awaitable(loop);
}

py::object publish_text(PyPublisher& self, const kit::Args& a) {
  return publish(self.inner, kit::to_str_view(a[0], "payload"));
}

py::object publish_json(PyPublisher& self, const kit::Args& a) {
  std::string payload = bus::json_text(a[0]);
  return publish(self.inner, payload);
}

}  // namespace

void define_publisher(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyPublisher>(m, "Publisher", "");
  kit::class_method(cls, "create($cls, bus, topic)\n--\n\n", {"bus", "topic"}, create);
  kit::method(cls, "topic($self)\n--\n\n", {},
              [](PyPublisher& self, const kit::Args&) { return py::str(self.inner.key); });
  bus::method(cls, "publish_text($self, payload)\n--\n\n", {"payload"}, publish_text);
  bus::method(cls, "publish_json($self, data)\n--\n\n", {"data"}, publish_json);
}

}  // namespace tvko_native::publisher
