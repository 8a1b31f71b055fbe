// The asyncio bridge: a native task handed to Python as an awaitable bound to
// the caller's running loop and context.
//
// At the call: check and convert every argument first, then call
// spawn_awaitable. The task runs on the process-wide runtime without the
// interpreter lock and returns a Produce: a function called with the lock held
// (on the loop's thread) that makes the Python result (or throws a pybind11
// exception). Workers queue finished tasks for the caller's loop and signal an
// eventfd the loop watches; the loop sets each future in the caller's copied
// context, leaving a future that is already done (cancelled) alone.
// Cancelling the asyncio future cancels the task at its next suspension point.
// A task that throws (a Panic, or any other exception) completes the future
// with the panic exception type. A Produce should capture native values (or
// gil::Ref), never py::object: it may be dropped without the interpreter lock.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

#include "core/runtime.hpp"

namespace tvko_native::bridge {

namespace py = pybind11;

using Produce = std::function<py::object()>;

// Needs the interpreter lock and a running event loop (else the loop lookup's
// RuntimeError propagates).
// An awaitable started after the interpreter's exit hook ran raises
// RuntimeError at the call.
py::object spawn_awaitable(core::rt::Task<Produce> task);

// An awaitable whose result is known at the call (an item already queued):
// a future of the running loop, completed with produce() before it returns.
// No task and no thread hop.
py::object ready_awaitable(Produce produce);

// The exception type for unrecoverable failures inside tasks. Not a module
// attribute; built on first use.
py::handle panic_exception_type();

// A Produce that raises RuntimeError(text).
Produce raise_runtime_error(std::string text);

}  // namespace tvko_native::bridge
