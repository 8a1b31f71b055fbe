/*
 * Defines two Python extension modules by multi-phase initialisation: the accessors at the end
 * hand out static definitions, whose exec slots fill a module object that already exists. Both
 * slots go through run_step, which installs the panic translator and turns C++ exceptions into a
 * pending Python exception and a -1 result. The native slot adds the classes in table order, then
 * the two logging functions, and last creates the HTTP client. The logging slot adds the same two
 * functions and nothing more. Classes and functions alike are attached through add, which lists
 * them in __all__.
 */
#include "tvko/module.hpp"

#include <pybind11/pybind11.h>

#include "core/panic.hpp"
#include "react/llm/http.hpp"
#include "tvko/bridge.hpp"
#include "tvko/classes.hpp"
#include "tvko/logging.hpp"

namespace tvko_native {

namespace {

// Pairs the attribute name with the function that defines the class; exec_native passes both to
// class_object and publishes the result under that same name.
struct ClassEntry {
  const char* name;
  ClassDefiner define;
};

// Registration table of `tvko_native`, in the order of addition.
const ClassEntry kClasses[] = {
    {"ConfigLoader", &config::define_config_loader},
    {"BusConfig", &bus::define_bus_config},
    {"Bus", &bus::define_bus},
    {"Publisher", &publisher::define_publisher},
    {"Subscriber", &subscriber::define_subscriber},
    {"Query", &query::define_query},
    {"Queryable", &query::define_queryable},
    {"QueryStreamIterator", &query::define_query_stream_iterator},
    {"StreamSender", &query::define_stream_sender},
    {"Caller", &caller::define_caller},
    {"Callable", &caller::define_callable},
    {"AgentConfig", &agent::define_agent_config},
    {"Agent", &agent::define_agent},
    {"AgentRpcClient", &agent::define_agent_rpc_client},
    {"AgentCallableServer", &agent::define_agent_callable_server},
    {"PythonTool", &agent::define_python_tool},
    {"McpClient", &mcp::define_mcp_client},
    {"LlmMessage", &agent::define_llm_message},
    {"HookEvent", &hooks::define_hook_event},
    {"HookDecision", &hooks::define_hook_decision},
    {"HookContext", &hooks::define_hook_context},
    {"HookRegistry", &hooks::define_hook_registry},
    {"AgentPlugin", &plugin::define_agent_plugin},
    {"PluginRegistry", &plugin::define_plugin_registry},
    {"LlmRequestWrapper", &plugin::define_llm_request_wrapper},
    {"LlmResponseWrapper", &plugin::define_llm_response_wrapper},
    {"ToolCallWrapper", &plugin::define_tool_call_wrapper},
    {"ToolResultWrapper", &plugin::define_tool_result_wrapper},
    {"LlmUsage", &llm_usage::define_llm_usage},
    {"PromptTokensDetails", &llm_usage::define_prompt_tokens_details},
    {"TokenUsage", &llm_usage::define_token_usage},
    {"TokenBudgetReport", &llm_usage::define_token_budget_report},
    {"BudgetStatus", &llm_usage::define_budget_status},
};

// Appends `name` to the module's __all__ (creating the list when absent),
// then sets the attribute.
void add(py::module_& module, const char* name, py::handle value) {
  py::str py_name(name);
  if (!py::hasattr(module, "__all__")) module.attr("__all__") = py::list();
  py::object all = module.attr("__all__");
  // PyList_Append accepts nothing but a list, so an __all__ of another type is refused here. A
  // tuple gives "'tuple' object is not an instance of 'list'".
  if (!py::isinstance<py::list>(all)) {
    throw py::type_error(py::str("'{}' object is not an instance of '{}'")
                             .format(py::type::handle_of(all).attr("__name__"), "list"));
  }
  if (PyList_Append(all.ptr(), py_name.ptr()) != 0) {
    throw core::Panic("could not append __name__ to __all__");
  }
  module.attr(py_name) = value;
}

// PyCFunction_NewEx keeps the pointer to `def` instead of copying it, so the definition must live
// as long as the function. It returns a new reference, hence the steal, and null on error. The
// name is read back from the function, so the attribute and __all__ follow the definition.
void add_function(py::module_& module, PyMethodDef* def) {
  py::str module_name = module.attr("__name__");
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, module.ptr(), module_name.ptr()));
  if (!fn) throw py::error_already_set();
  py::str name = fn.attr("__name__");
  add(module, name.cast<std::string>().c_str(), fn);
}

// Unrecoverable failures in synchronous methods raise the panic exception type.
void install_translators() {
  // Both exec slots come through here, and pybind11 adds a translator at every registration, so
  // the flag keeps it to one.
  static bool installed = false;
  if (installed) return;
  installed = true;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception that is not a Panic leaves this function again, which is how pybind11 passes
      // it to the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const core::Panic& e) {
      PyErr_SetString(bridge::panic_exception_type().ptr(), e.what());
    }
  });
}

// Runs one execution step; failures become the pending Python exception.
template <class Step>
int run_step(PyObject* m, Step step) {
  // No C++ exception may cross into the interpreter's C code. The two pybind11 types derive from
  // std::exception, so their handlers must come first; otherwise a TypeError from add would turn
  // into the panic type.
  try {
    install_translators();
    // The interpreter owns `m`, so the wrapper takes a reference of its own and drops it at the
    // end.
    auto module = py::reinterpret_borrow<py::module_>(m);
    step(module);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(bridge::panic_exception_type().ptr(), e.what());
  }
  return -1;
}

// Each module gets its own function objects from the shared definitions, with __module__ set to
// that module's name.
void add_functions(py::module_& module) {
  add_function(module, logging::init_tracing_def());
  add_function(module, logging::log_test_message_def());
}

int exec_native(PyObject* m) {
  return run_step(m, [](py::module_& module) {
    for (const auto& entry : kClasses) add(module, entry.name, class_object(entry.name, entry.define));
    add_functions(module);
    // The HTTP driver and its multi handle are made now, once: making the
    // handle looks through the process's descriptors (for libcurl's wake-up
    // pair), which costs least before the program opens many.
    react::llm::http::Client::create();
  });
}

int exec_logging(PyObject* m) { return run_step(m, add_functions); }

// The zero entry ends the slot array. Arrays and definitions have static storage because the
// interpreter keeps pointers to them after the import.
PyModuleDef_Slot g_native_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_native)}, {0, nullptr}};
PyModuleDef_Slot g_logging_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_logging)}, {0, nullptr}};

// The size 0 means no per-module state; multi-phase initialisation does not accept a negative
// size.
PyModuleDef g_native_def = {PyModuleDef_HEAD_INIT, "tvko_native", "", 0, nullptr, g_native_slots, nullptr, nullptr, nullptr};
PyModuleDef g_logging_def = {PyModuleDef_HEAD_INIT, "py_logging", "", 0, nullptr, g_logging_slots, nullptr, nullptr, nullptr};

}  // namespace

PyModuleDef* native_module_def() { return &g_native_def; }
PyModuleDef* logging_module_def() { return &g_logging_def; }

}  // namespace tvko_native
