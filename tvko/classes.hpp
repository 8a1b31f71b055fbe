// Definers of the registered classes, one per Python class (see module.cpp
// for the registration order).
#pragma once

#include "tvko/registry.hpp"

namespace tvko_native {

namespace config { void define_config_loader(py::module_& m); }
namespace agent {
void define_python_tool(py::module_& m);
void define_llm_message(py::module_& m);
}  // namespace agent
namespace mcp { void define_mcp_client(py::module_& m); }
namespace hooks {
void define_hook_event(py::module_& m);
void define_hook_decision(py::module_& m);
void define_hook_context(py::module_& m);
void define_hook_registry(py::module_& m);
}  // namespace hooks

}  // namespace tvko_native
