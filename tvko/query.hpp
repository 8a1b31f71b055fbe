// The request and stream handlers that call Python, shared by "Queryable"
// and "Callable".
#pragma once

#include <memory>

#include <string>

#include <pybind11/pybind11.h>

#include "bus/query.hpp"
#include "bus/queryable.hpp"
#include "tvko/gil.hpp"

namespace tvko_native::query {

namespace py = pybind11;

// Awaitable of the first reply to `payload` (as "Query.query_text").
// Interpreter lock held.
py::object query_text_any(const ::bus::query::Query& query, std::string payload);

// A Python handler kept by a native handler; released on any thread.
using PyHandler = std::shared_ptr<gil::Ref>;

// A new reference to `handler` (interpreter lock held).
PyHandler keep_handler(PyObject* handler);

// Text in, str out (a non-str result is an error). The request handlers call
// Python on the thread that serves the query.
::bus::queryable::BlockingHandler text_handler_adapter(PyHandler handler);

// A queryable on `key` answering with `handler` as above, or echoing the
// request without one.
::bus::queryable::QueryableWrapper text_queryable(std::string key, PyHandler handler);

// JSON text in (converted to a Python value), the result written as compact
// JSON text.
::bus::queryable::BlockingHandler json_handler_adapter(PyHandler handler);

// The handler is called with the request str and a "StreamSender"; a
// coroutine it returns runs to its end, any other result is dropped. A handler
// (or its coroutine) that raises ends the stream with an error reply after the
// chunks it sent.
::bus::queryable::StreamHandler stream_handler_adapter(PyHandler handler);

}  // namespace tvko_native::query
