// Task values and JSON values as message content.
#pragma once

#include <pybind11/pybind11.h>

#include "core/json.hpp"
#include "react/llm/types.hpp"

namespace tvko_native::agent {

namespace py = pybind11;

// A task value as message content: str is text, a list of part dicts or one
// part dict gives parts, anything else its compact JSON text. Raises the
// exceptions of the JSON conversion.
react::llm::types::Content py_value_to_content(py::handle value);
// The content of a JSON value; never fails.
react::llm::types::Content json_to_content(const core::json::Value& value);

}  // namespace tvko_native::agent
