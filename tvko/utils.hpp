// Conversions and calls at the boundary between Python and native code.
#pragma once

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

// Runs a Python awaitable to completion with asyncio.run on a blocking-pool
// thread, in a fresh event loop. Awaited without the interpreter lock.
core::rt::Task<core::Result<gil::Ref, PyError>> await_python_coroutine(gil::Ref awaitable);

// Calls `handler(arg)` with the lock taken; a result with __await__ is run
// with await_python_coroutine. Failures come back as their display text (the
// bus wraps it in its query error). Awaited without the interpreter lock.
core::rt::Task<core::Result<gil::Ref, std::string>> call_python_handler(PyObject* handler, gil::Ref arg);
// The same with a tuple of positional arguments.
core::rt::Task<core::Result<gil::Ref, std::string>> call_python(PyObject* callable, gil::Ref args);

// Bus handlers: failures become ZenohError::Query carrying the Python error
// display. `handler` is borrowed and must outlive the call.
core::rt::Task<core::Result<gil::Ref, ::bus::error::ZenohError>> invoke_python_handler_to_pyany(PyObject* handler,
                                                                                            gil::Ref arg);
// Calls the handler with a str and expects a str back.
core::rt::Task<core::Result<std::string, ::bus::error::ZenohError>> invoke_python_string_handler(PyObject* handler,
                                                                                            std::string input);

}  // namespace tvko_native::utils
