// The native state behind a Python "Bus", shared with every class that takes
// a `bus` argument.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bus/session.hpp"
#include "tvko/bridge.hpp"
#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace tvko_native::bus {

namespace py = pybind11;

// One open bus behind the bus lock (an asynchronous mutex).
using BusHandle = std::shared_ptr<core::rt::AsyncLocked<::bus::session::Bus>>;

// A Python "Bus".
struct PyBus {
  BusHandle handle;
};

// The bus handle of a `bus` argument; anything but a "Bus" raises the
// binding TypeError naming `arg`. Needs the interpreter lock.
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
