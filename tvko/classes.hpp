// Definers of the registered classes, one per Python class (see module.cpp
// for the registration order).
#pragma once

#include "tvko/registry.hpp"

namespace tvko_native {

namespace config { void define_config_loader(py::module_& m); }
namespace bus {
// Each declaration must match its definition in namespace and parameters. If define_bus in
// tvko/bus.cpp took another parameter list, it would be a separate overload, and a call through
// this header would fail to link.
void define_bus_config(py::module_& m);
// Bus.create takes a BusConfig instance or None, so Python code can pass its own settings only if
// the class above is registered too.
void define_bus(py::module_& m);
}
namespace publisher { void define_publisher(py::module_& m); }
namespace subscriber { void define_subscriber(py::module_& m); }
namespace query {
void define_query(py::module_& m);
void define_queryable(py::module_& m);
void define_query_stream_iterator(py::module_& m);
void define_stream_sender(py::module_& m);
}
namespace caller {
// The create methods of Caller and Callable take an open Bus as first argument, checked by
// bus::bus_arg, so without the Bus class Python code would have nothing to pass them.
void define_caller(py::module_& m);
void define_callable(py::module_& m);
}
namespace agent {
void define_agent_config(py::module_& m);
void define_agent(py::module_& m);
void define_agent_rpc_client(py::module_& m);
void define_agent_callable_server(py::module_& m);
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
namespace plugin {
void define_agent_plugin(py::module_& m);
void define_plugin_registry(py::module_& m);
void define_llm_request_wrapper(py::module_& m);
void define_llm_response_wrapper(py::module_& m);
void define_tool_call_wrapper(py::module_& m);
void define_tool_result_wrapper(py::module_& m);
}  // namespace plugin
namespace llm_usage {
void define_llm_usage(py::module_& m);
void define_prompt_tokens_details(py::module_& m);
void define_token_usage(py::module_& m);
void define_token_budget_report(py::module_& m);
void define_budget_status(py::module_& m);
}  // namespace llm_usage

}  // namespace tvko_native
