// Conversation messages as Python sees them: the class "LlmMessage" and the
// message dict ({"role": ..., then the kind's keys}).
#pragma once

#include <pybind11/pybind11.h>

#include "react/llm/types.hpp"

namespace tvko_native::agent {

namespace py = pybind11;

// The message dict of `message`: a new dict with "role" first. Lock held.
py::dict message_to_py(const react::llm::types::LlmMessage& message);

// Reads a message dict. `arg` names the argument in the TypeError for a
// non-dict. Raises TypeError / ValueError; builds nothing on failure.
react::llm::types::LlmMessage message_from_py(py::handle obj, const char* arg);

}  // namespace tvko_native::agent
