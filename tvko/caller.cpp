// Python classes "Caller" and "Callable": request/response calls to a named
// endpoint, and serving one with a Python handler once started.
#include <memory>
#include <string>
#include <utility>

#include "bus/callable.hpp"
#include "bus/caller.hpp"
#include "bus/query.hpp"
#include "core/async_mutex.hpp"
#include "tvko/bridge.hpp"
#include "tvko/bus.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/query.hpp"

namespace tvko_native::caller {

using ::bus::callable::Callable;
using ::bus::caller::Caller;
using ::bus::error::ZenohError;
using ::bus::queryable::QueryableWrapper;
using bridge::Produce;
using core::rt::Task;
using query::PyHandler;

namespace {

// The Caller is const once built, so calls read its name and session without a lock, unlike
// PyCallable below.
struct PyCaller {
  std::shared_ptr<const Caller> inner;
  ~PyCaller() { bus::leave_after_fork(inner); }
};

using CallableHandle = std::shared_ptr<core::rt::AsyncLocked<Callable>>;

// Starting changes the Callable, so it sits behind an asynchronous lock that start_task and
// is_started_task take in turn.
struct PyCallable {
  CallableHandle inner;
  ~PyCallable() { bus::leave_after_fork(inner); }
};

// The bus lock is needed only while the session handle is taken. The Caller then owns that handle
// and does not use the Bus object again.
Task<Produce> caller_create_task(bus::BusHandle bus, std::string name) {
  auto pending = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(pending);
  auto inner = std::make_shared<const Caller>(Caller{std::move(name), std::move(session)});
  co_return [inner]() { return py::cast(PyCaller{inner}); };
}

// handler may be null when create got None; it is passed on as it is, and run or run_json can
// install one later.
Task<Produce> callable_create_task(bus::BusHandle bus, std::string uri, PyHandler handler) {
  auto pending = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(pending);
  QueryableWrapper wrapper = query::text_queryable(std::move(uri), std::move(handler));
  auto inner = std::make_shared<CallableHandle::element_type>(std::move(wrapper), std::move(session));
  co_return [inner]() { return py::cast(PyCallable{inner}); };
}

// Installs `handler` (when given) and starts serving.
Task<Produce> start_task(CallableHandle inner, PyHandler handler, bool json) {
  // Held through the checks and init_and_run: of two overlapping starts the second waits here,
  // then sees the state the first one left.
  auto guard = co_await inner->lock();
  // A null handler means a plain start, which keeps the handler given at creation and leaves all
  // checks to init_and_run.
  if (handler) {
    if (!guard->wrapper) co_return bridge::raise_runtime_error(ZenohError::NotConnected().display());
    // Tested before set_handler, so a run on a callable that already serves fails without
    // replacing the handler in use.
    if (guard->started || guard->wrapper->is_started()) {
      co_return bridge::raise_runtime_error(ZenohError::AlreadyStarted().display());
    }
    guard->wrapper->set_handler(json ? query::json_handler_adapter(std::move(handler))
                                     : query::text_handler_adapter(std::move(handler)));
  }
  auto started = co_await guard->init_and_run();
  if (!started.ok()) co_return bridge::raise_runtime_error(started.error().display());
  co_return nullptr;
}

Task<Produce> is_started_task(CallableHandle inner) {
  auto guard = co_await inner->lock();
  // Copied out under the lock, because the returned callable runs after the guard is gone. A query
  // made during a start waits for it and reports the state it left.
  bool started = guard->started;
  co_return [started]() { return py::object(py::bool_(started)); };
}

// kit::class_method adds no fork check, but bus_arg makes it. Arguments are converted at the call,
// so their errors raise there and not at the await.
py::object caller_create(const kit::Args& a) {
  auto bus = bus::bus_arg(a[0], "bus");
  std::string name = kit::to_str(a[1], "name");
  return bridge::spawn_awaitable(caller_create_task(std::move(bus), std::move(name)));
}

// A query on the name, sent at the call.
py::object call_text(PyCaller& self, const kit::Args& a) {
  std::string payload = kit::to_str(a[0], "payload");
  return query::query_text_any(::bus::query::Query(self.inner->name, self.inner->session), std::move(payload));
}

py::object callable_create(const kit::Args& a) {
  auto bus = bus::bus_arg(a[0], "bus");
  std::string uri = kit::to_str(a[1], "uri");
  // The handler is taken here, on the calling thread with the interpreter lock held, since the
  // task must not touch Python objects without it.
  PyHandler handler = a[2].is_none() ? nullptr : query::keep_handler(a[2].ptr());
  return bridge::spawn_awaitable(callable_create_task(std::move(bus), std::move(uri), std::move(handler)));
}

py::object callable_run(PyCallable& self, const kit::Args& a, bool json) {
  // json only selects the adapter wrapped around the handler in start_task; run and run_json are
  // otherwise the same.
  return bridge::spawn_awaitable(start_task(self.inner, query::keep_handler(a[0].ptr()), json));
}

}  // namespace

void define_caller(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyCaller>(m, "Caller", "");
  kit::class_method(cls, "create($cls, bus, name)\n--\n\n", {"bus", "name"}, caller_create);
  bus::method(cls, "call_text($self, payload)\n--\n\n", {"payload"}, call_text);
}

void define_callable(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyCallable>(m, "Callable", "");
  kit::class_method(cls, "create($cls, bus, uri, handler=None)\n--\n\n", {"bus", "uri", kit::opt("handler")},
                    callable_create);
  // bus::method refuses in a forked child before the body runs, so no task is spawned on the
  // parent's lock.
  bus::method(cls, "start($self)\n--\n\n", {}, [](PyCallable& self, const kit::Args&) {
    return bridge::spawn_awaitable(start_task(self.inner, nullptr, false));
  });
  bus::method(cls, "is_started($self)\n--\n\n", {},
              [](PyCallable& self, const kit::Args&) { return bridge::spawn_awaitable(is_started_task(self.inner)); });
  bus::method(cls, "run($self, handler)\n--\n\n", {"handler"},
              [](PyCallable& self, const kit::Args& a) { return callable_run(self, a, false); });
  bus::method(cls, "run_json($self, handler)\n--\n\n", {"handler"},
              [](PyCallable& self, const kit::Args& a) { return callable_run(self, a, true); });
}

}  // namespace tvko_native::caller
