// Definers of the registered classes, one per Python class (see module.cpp
// for the registration order).
#pragma once

#include "tvko/registry.hpp"

namespace tvko_native {

namespace config { void define_config_loader(py::module_& m); }
namespace mcp { void define_mcp_client(py::module_& m); }

}  // namespace tvko_native
