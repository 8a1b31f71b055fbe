// Conversions and calls at the boundary between Python and native code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "bus/error.hpp"
#include "tvko/gil.hpp"

namespace tvko_native::utils {

namespace py = pybind11;

// JSON value -> new Python object. Needs the interpreter lock.
py::object json_to_py(const core::json::Value& value);

// Python object -> JSON value. Needs the interpreter lock. Raises (as
// py::error_already_set) OverflowError, ValueError, TypeError, the encoding
// error, or RecursionError for cyclic or too deeply nested values.
core::json::Value py_to_json(py::handle obj);

// A RuntimeError instance carrying `display`; `raise_runtime_error` throws it.
py::object to_py_runtime_error(const std::string& display);
[[noreturn]] void raise_runtime_error(const std::string& display);

// A Python exception caught on the native side, with its display text
// ("{qualified type name}: {str(exc)}").
struct PyError {
  gil::Ref exception;
  std::string display;
  // Captures the currently raised exception (lock held) and clears it.
  static PyError fetch();
  // Raises it again (lock held).
  [[noreturn]] void restore();
};

// The display text of an exception instance (lock held).
std::string python_error_display(py::handle exception);

// A Python call made off the workers (Python code may block for any time).
// On a blocking-pool thread, with the interpreter lock taken there once:
// `args()` makes the tuple of positional arguments (none when empty), the
// callable runs, a result with __await__ runs to its end with asyncio.run in
// a fresh loop on that thread, and `read` takes the result. `args` and
// `read` run with the lock held and may throw
// py::error_already_set. Cancelling the awaiting task ends the wait at once:
// a running coroutine gets CancelledError on its loop and its thread then
// leaves the pool; a synchronous callback runs on to its end by itself.
struct PyCall {
  std::shared_ptr<gil::Ref> callable;
  std::function<gil::Ref()> args;
  std::function<void(py::handle)> read;
  bool keep_exception = false;  // else a failure carries its display only
  // After each successful call, the next argument tuple for the same
  // callable under the same hold of the lock, or none to stop; not asked
  // once the task is cancelled. Such a job may read its caller's state, so a
  // cancelled caller waits for it to stop (after the call in progress).
  std::function<gil::Ref()> more;
  // Called without the lock when `more` gave none: waits (bounded) for more
  // to come and says whether to ask `more` again under a new hold of the
  // lock. The job ends when it says no, or once the task is cancelled.
  std::function<bool()> wait_more;
};
core::rt::Task<core::Result<core::Unit, PyError>> call_off_workers(PyCall call);

// The same call made on this thread, which may block for any time (a thread
// of the blocking pool, never a worker); the objects the call holds go here.
core::Result<core::Unit, PyError> call_here(PyCall call);

// `read(result)` (lock held) gives the value; see call_off_workers.
template <class T, class Read>
core::rt::Task<core::Result<T, std::string>> call_python_as(std::shared_ptr<gil::Ref> callable,
                                                            std::function<gil::Ref()> args, Read read) {
  auto out = std::make_shared<std::optional<T>>();
  PyCall call{std::move(callable), std::move(args),
              [out, read = std::move(read)](py::handle r) { out->emplace(read(r)); }};
  auto pending = call_off_workers(std::move(call));
  auto done = co_await std::move(pending);
  if (!done.ok()) co_return core::Err{std::move(done.error().display)};
  co_return std::move(**out);
}

// call_python_as on this thread; see call_here.
template <class T, class Read>
core::Result<T, std::string> call_python_here_as(std::shared_ptr<gil::Ref> callable, std::function<gil::Ref()> args,
                                                 Read read) {
  std::optional<T> out;
  PyCall call{std::move(callable), std::move(args), [&out, &read](py::handle r) { out.emplace(read(r)); }};
  auto done = call_here(std::move(call));
  if (!done.ok()) return core::Err{std::move(done.error().display)};
  return std::move(*out);
}

// Calls `handler(arg)`; a result with __await__ is run to its end (see
// call_off_workers). Failures come back as their display text (the bus wraps
// it in its query error). Awaited without the interpreter lock.
core::rt::Task<core::Result<gil::Ref, std::string>> call_python_handler(std::shared_ptr<gil::Ref> handler, gil::Ref arg);
// The same with a tuple of positional arguments.
core::rt::Task<core::Result<gil::Ref, std::string>> call_python(std::shared_ptr<gil::Ref> callable, gil::Ref args);

// json.loads, looked up once (lock held).
py::handle json_loads();

// Bus handlers: failures become ZenohError::Query carrying the Python error
// display.
core::rt::Task<core::Result<gil::Ref, ::bus::error::ZenohError>> invoke_python_handler_to_pyany(
    std::shared_ptr<gil::Ref> handler, gil::Ref arg);
// Calls the handler with a str and expects a str back.
core::rt::Task<core::Result<std::string, ::bus::error::ZenohError>> invoke_python_string_handler(
    std::shared_ptr<gil::Ref> handler, std::string input);
// The same on this thread; see call_here.
core::Result<std::string, ::bus::error::ZenohError> invoke_python_string_handler_here(std::shared_ptr<gil::Ref> handler,
                                                                                     std::string input);

}  // namespace tvko_native::utils
