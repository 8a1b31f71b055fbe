// Python tools: the class "PythonTool" and the agent's async tool that runs
// its callback.
#pragma once

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "react/tool/registry.hpp"

namespace tvko_native::agent {

namespace py = pybind11;

// The adapter for a "PythonTool" object (`arg` names the argument in the
// TypeError for anything else). Lock held; the adapter may be used and
// dropped anywhere.
std::shared_ptr<react::tool::registry::AsyncTool> python_tool_adapter(py::handle tool, const char* arg);

}  // namespace tvko_native::agent
