// The native state behind a Python "Bus", shared with every class that takes
// a `bus` argument.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bus/session.hpp"
#include "bus/zenoh.hpp"
#include "tvko/bridge.hpp"
#include "tvko/kit.hpp"
#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace tvko_native::bus {

namespace py = pybind11;

// In a forked child of a process that had opened a bus, every bus object is
// the parent's (::bus::zenoh::inherited): raises RuntimeError at once,
// before anything of the parent's runtime (a lock, a queue) is touched.
void refuse_after_fork();

// kit::method for a class of bus objects: the call raises refuse_after_fork's
// error first.
template <class Cls, class F>
void method(Cls& cls, const char* doc, std::initializer_list<kit::Param> params, F f) {
  kit::method(cls, doc, params, [f = std::move(f)](typename Cls::type& self, const kit::Args& a) mutable {
    refuse_after_fork();
    return f(self, a);
  });
}

// For the destructor of a bus object: in such a child, `parts` are left
// undestroyed, as their tasks, locks and sessions belong to the parent's
// runtime.
template <class... T>
void leave_after_fork(T&... parts) {
  if (::bus::zenoh::inherited()) (::bus::zenoh::leave_to_parent(parts), ...);
}

// One open bus behind the bus lock (an asynchronous mutex).
using BusHandle = std::shared_ptr<core::rt::AsyncLocked<::bus::session::Bus>>;

// A Python "Bus".
struct PyBus {
  BusHandle handle;
  ~PyBus() { leave_after_fork(handle); }
};

// The bus handle of a `bus` argument; anything but a "Bus" raises the
// binding TypeError naming `arg`, a bus in a forked child
// refuse_after_fork's error. Needs the interpreter lock.
BusHandle bus_arg(py::handle value, const char* arg);

// A new handle to the bus's messaging session, taken under the bus lock.
core::rt::Task<::bus::session::SessionHandle> session_from_bus(BusHandle bus);

// `data` converted to JSON and written as compact text (members by key).
// Raises the conversion's exceptions. Needs the interpreter lock.
std::string json_text(py::handle data);

// The outbox callback that completes `pending` once the layer took a message
// (RuntimeError with the layer's text when it refused it).
::bus::zenoh::Outbox::Done complete_on_put(std::shared_ptr<bridge::Pending> pending);

}  // namespace tvko_native::bus
