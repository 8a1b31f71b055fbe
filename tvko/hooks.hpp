// Hooks from Python: the classes "HookEvent", "HookContext", "HookDecision"
// and "HookRegistry", and the runtime hook that calls a Python callable.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "agent/agent/hooks.hpp"

namespace tvko_native::hooks {

namespace py = pybind11;

// The event named by `event` for an agent's register_hook: its `value`
// attribute when that is a str, else `event` itself when it is a str. Raises
// ValueError "event must be a HookEvent or string", or one naming the seven
// events for any other text.
::agent::agent::hooks::HookEvent event_of(py::handle event);

// A runtime hook that calls `callback(HookEvent, HookContext)`. Lock held.
std::shared_ptr<::agent::agent::hooks::AgentHook> python_hook(py::handle callback);

}  // namespace tvko_native::hooks
