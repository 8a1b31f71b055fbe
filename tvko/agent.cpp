/*
 * Turns Python configuration and calls into work on a native agent, and native results back into
 * Python objects. A configuration object is copied into a settings record, from which an agent is
 * built and kept in a shared, locked cell. Starting a run converts the task, copies the agent
 * under its lock and hands both to a coroutine, so the lock is free while the run waits.
 * Coroutines return a callable that builds the Python result later, and quick queries gather plain
 * C++ data under the lock and convert it after release. The class definitions at the end tie these
 * helpers to Python names.
 */
#include "tvko/agent.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "tvko/bridge.hpp"
#include "tvko/bus.hpp"
#include "tvko/classes.hpp"
#include "tvko/plugin.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::agent {

namespace agentic = ::agent::agent::agentic;
using bridge::Produce;
using core::json::Value;
using core::rt::Task;

// ------------------------------------------------------------ AgentConfig

agentic::AgentSettings PyAgentConfig::settings() const {
  agentic::AgentSettings s;
  s.name = name;
  s.model = model;
  s.base_url = base_url;
  s.api_key = api_key;
  s.system_prompt = system_prompt;
  s.temperature = temperature;
  s.max_tokens = max_tokens;
  s.timeout_secs = timeout_secs;
  s.max_steps = max_steps;
  auto secs = [](const std::optional<std::uint64_t>& v) -> std::optional<std::chrono::seconds> {
    if (!v) return std::nullopt;
    // Beyond the clock's range: the longest duration it holds.
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    // The clamp must come before the cast. With a signed 64-bit count, 18446744073709551615 would
    // otherwise turn into -1 second; here it becomes 9223372036854775807. An empty optional never
    // gets this far and stays empty, which is different from a stored 0.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*v, kMax)));
  };
  s.circuit_breaker_max_failures = circuit_breaker_max_failures;
  s.circuit_breaker_cooldown = secs(circuit_breaker_cooldown_secs);
  s.rate_limit_capacity = rate_limit_capacity;
  s.rate_limit_window = secs(rate_limit_window_secs);
  s.rate_limit_max_retries = rate_limit_max_retries;
  s.rate_limit_retry_backoff = secs(rate_limit_retry_backoff_secs);
  s.rate_limit_auto_wait = rate_limit_auto_wait;
  return s;
}

namespace {

// Field accessors shared by the constructor and the properties.
template <class V>
struct Field {
  V PyAgentConfig::*member;
};

py::object to_py(const std::string& v) { return py::str(v); }
py::object to_py(float v) { return py::float_(static_cast<double>(v)); }
py::object to_py(bool v) { return py::bool_(v); }
// bool also counts as an integral type, so it is excluded here and left to the overload above,
// which yields a Python bool and not an int.
template <class Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>, int> = 0>
py::object to_py(Int v) {
  return py::int_(v);
}
// Stays below the scalar overloads: the inner call on a built-in type such as float finds only
// functions declared before this template. An empty optional reads as None in Python.
template <class V>
py::object to_py(const std::optional<V>& v) {
  return v ? to_py(*v) : py::none();
}

// The type of `out` picks the conversion, so a field's declared type alone decides which Python
// values it takes. `arg` is passed on to the converter with the value.
void convert(std::string& out, py::handle v, const char* arg) { out = kit::to_str(v, arg); }
void convert(float& out, py::handle v, const char* arg) { out = kit::to_f32(v, arg); }
// Being a plain function, this wins over the std::optional<Int> template below, which would
// otherwise match optional<bool> too and treat it as an integer.
void convert(std::optional<bool>& out, py::handle v, const char* arg) { out = kit::to_opt_bool(v, arg); }
template <class Int, std::enable_if_t<std::is_integral_v<Int>, int> = 0>
void convert(Int& out, py::handle v, const char* arg) {
  out = kit::to_int<Int>(v, arg);
}
template <class Int>
void convert(std::optional<Int>& out, py::handle v, const char* arg) {
  out = kit::to_opt_int<Int>(v, arg);
}

// One template serves each property: the member pointer is captured by value in both lambdas, and
// its type V selects the to_py and convert overloads. A field of a new type needs both overloads,
// declared above this point.
template <class Cls, class V>
void config_property(Cls& cls, const char* name, V PyAgentConfig::*member) {
  kit::property(
      cls, name, [member](const PyAgentConfig& c) { return to_py(c.*member); },
      [member](PyAgentConfig& c, py::handle value, const char* arg) {
        // Converts into a local first, so a converter that throws leaves the field with its old
        // value.
        V converted{};
        convert(converted, value, arg);
        c.*member = std::move(converted);
      });
}

// Constructor parameters: None keeps the default.
template <class V>
void init_field(PyAgentConfig& c, V PyAgentConfig::*member, py::handle value, const char* arg) {
  // With model=None the field stays "gpt-4", and with max_tokens=None it stays empty. An empty
  // string is not None and goes on to the converter. The property setters have no such shortcut:
  // there None reaches the converter as well.
  if (value.is_none()) return;
  V converted{};
  convert(converted, value, arg);
  c.*member = std::move(converted);
}

PyAgentConfig new_config(const kit::Args& a) {
  // The indexes follow the parameter list given to kit::init in define_agent_config, so a change
  // of order or a new parameter must be made in both places. Settings from max_steps onward are
  // not parameters and can be set only through their properties.
  PyAgentConfig c;
  init_field(c, &PyAgentConfig::name, a[0], "name");
  init_field(c, &PyAgentConfig::model, a[1], "model");
  init_field(c, &PyAgentConfig::base_url, a[2], "base_url");
  init_field(c, &PyAgentConfig::api_key, a[3], "api_key");
  init_field(c, &PyAgentConfig::system_prompt, a[4], "system_prompt");
  init_field(c, &PyAgentConfig::temperature, a[5], "temperature");
  init_field(c, &PyAgentConfig::max_tokens, a[6], "max_tokens");
  init_field(c, &PyAgentConfig::timeout_secs, a[7], "timeout_secs");
  return c;
}

}  // namespace

void define_agent_config(py::module_& m) {
  // The option lasts as long as this object. The docstrings carry their own signature line ended
  // by "--", which Python reads as the text signature, so pybind11 must not put a generated one in
  // front.
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyAgentConfig>(
      m, "AgentConfig",
      "AgentConfig(name=None, model=None, base_url=None, api_key=None, system_prompt=None, temperature=None, "
      "max_tokens=None, timeout_secs=None)\n--\n\n");
  kit::init(cls, "AgentConfig.__new__",
            {kit::opt("name"), kit::opt("model"), kit::opt("base_url"), kit::opt("api_key"),
             kit::opt("system_prompt"), kit::opt("temperature"), kit::opt("max_tokens"), kit::opt("timeout_secs")},
            [](const kit::Args& a) { return new PyAgentConfig(new_config(a)); });
  config_property(cls, "name", &PyAgentConfig::name);
  config_property(cls, "model", &PyAgentConfig::model);
  config_property(cls, "base_url", &PyAgentConfig::base_url);
  config_property(cls, "api_key", &PyAgentConfig::api_key);
  config_property(cls, "system_prompt", &PyAgentConfig::system_prompt);
  config_property(cls, "temperature", &PyAgentConfig::temperature);
  config_property(cls, "max_tokens", &PyAgentConfig::max_tokens);
  config_property(cls, "timeout_secs", &PyAgentConfig::timeout_secs);
  config_property(cls, "max_steps", &PyAgentConfig::max_steps);
  config_property(cls, "circuit_breaker_max_failures", &PyAgentConfig::circuit_breaker_max_failures);
  config_property(cls, "circuit_breaker_cooldown_secs", &PyAgentConfig::circuit_breaker_cooldown_secs);
  config_property(cls, "rate_limit_capacity", &PyAgentConfig::rate_limit_capacity);
  config_property(cls, "rate_limit_window_secs", &PyAgentConfig::rate_limit_window_secs);
  config_property(cls, "rate_limit_max_retries", &PyAgentConfig::rate_limit_max_retries);
  config_property(cls, "rate_limit_retry_backoff_secs", &PyAgentConfig::rate_limit_retry_backoff_secs);
  config_property(cls, "rate_limit_auto_wait", &PyAgentConfig::rate_limit_auto_wait);
}

// ------------------------------------------------------------------ Agent

std::shared_ptr<NativeAgent> PyAgent::snapshot() {
  // The copy is complete before the lock is released, so a run never reads the agent's members
  // while another thread changes them under the lock.
  return locked([](NativeAgent& a) { return std::make_shared<NativeAgent>(a); });
}

py::object make_agent(const PyAgentConfig& config) {
  // Each call builds a new agent in its own cell, so two agents made from one config do not share
  // a lock, and later edits to the config object do not reach them.
  auto cell = std::make_shared<AgentCell>(agentic::create_agent(config.settings()));
  return py::cast(PyAgent(std::move(cell)));
}

namespace {

const PyAgentConfig& config_arg(py::handle value) { return kit::to_instance<PyAgentConfig>(value, "config"); }

// The bus argument of `create` is checked and then left alone. None stands for
// "no bus" until the bus classes are in the module.
Task<Produce> create_task(PyAgentConfig config) {
  // The agent is built inside the task, but py::cast waits in the returned callable because
  // creating Python objects needs the GIL. The callable shares ownership of the cell until then.
  auto cell = std::make_shared<AgentCell>(agentic::create_agent(config.settings()));
  co_return [cell]() { return py::cast(PyAgent(cell)); };
}

Task<Produce> run_task(std::shared_ptr<NativeAgent> agent, Content content, bool simple) {
  // Made before the await, outside ?: (the coroutine rules of core/runtime.hpp).
  auto call = simple ? agent->run_simple(std::move(content)) : agent->react(std::move(content));
  // `agent` is a coroutine parameter and so lives in the coroutine frame, which keeps the copy
  // alive while the call is suspended.
  auto result = co_await std::move(call);
  // The run is over and its result stands on its own, so this reference to the copy is dropped
  // before the result is turned into an answer or an error.
  agent.reset();
  if (!result.ok()) co_return bridge::raise_runtime_error(result.error().display());
  co_return [answer = std::move(result).value()]() { return py::str(answer); };
}

py::object run(PyAgent& self, const py::object& task, bool simple) {
  // Converted before the snapshot, so a task that cannot be converted raises at the call itself,
  // with no copy made and no coroutine started.
  Content content = py_value_to_content(task);
  // Taken when the method is called, not when the awaitable is awaited. Overlapping runs of one
  // agent each get their own copy.
  auto copy = self.snapshot();
  return bridge::spawn_awaitable(run_task(std::move(copy), std::move(content), simple));
}

py::object config_dict(PyAgent& self) {
  // Builds a plain JSON value under the lock and leaves the Python objects for after its release.
  // Only the eight constructor settings are reported; step, breaker and rate limits are not.
  Value out = self.locked([](NativeAgent& a) {
    const auto& c = a.config();
    // JSON has no form for NaN or infinity, so such a temperature raises RuntimeError before any
    // of the result is built.
    if (!std::isfinite(c.temperature)) utils::raise_runtime_error("Unable to convert temperature to JSON");
    Value v = Value::object();
    v["name"] = c.name;
    v["model"] = c.model;
    v["base_url"] = c.base_url;
    v["api_key"] = c.api_key;
    v["system_prompt"] = c.system_prompt;
    // Widening keeps the float's exact value, so the default 0.7f shows up in Python as about
    // 0.69999999 and not 0.7.
    v["temperature"] = static_cast<double>(c.temperature);
    v["max_tokens"] = c.max_tokens ? Value(*c.max_tokens) : Value(nullptr);
    v["timeout_secs"] = c.timeout_secs;
    return v;
  });
  return utils::json_to_py(out);
}

py::list list_tools(PyAgent& self) {
  // Names are copied out under the lock, so the registry is not touched while the Python list is
  // built. An agent without a registry gives an empty list.
  std::vector<std::string> names = self.locked([](NativeAgent& a) {
    std::vector<std::string> out;
    if (auto registry = a.tool_registry()) {
      out.reserve(registry->tools.size());
      for (const auto& [name, tool] : registry->tools) out.push_back(name);
    }
    return out;
  });
  py::list list;
  for (const auto& name : names) list.append(py::str(name));
  return list;
}

}  // namespace

// The method table of "Agent", in its order. Methods of later features go in
// their places here.
void define_agent(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // Streams hand out iterators of this class.
  class_object("StreamIterator", &define_stream_iterator);
  auto cls = kit::define_open_class<PyAgent>(m, "Agent", "");
  kit::class_method(cls, "from_config($cls, config)\n--\n\n", {"config"},
                    [](const kit::Args& a) { return make_agent(config_arg(a[0])); });
  kit::class_method(cls, "create($cls, config, _bus)\n--\n\n", {"config", "_bus"}, [](const kit::Args& a) {
    // Copied here because config_arg returns a reference, and the task may outlive the Python
    // object or run after it was changed.
    PyAgentConfig config = config_arg(a[0]);
    kit::to_instance<bus::PyBus>(a[1], "_bus");  // only checked: the agent does not use the bus
    return bridge::spawn_awaitable(create_task(std::move(config)));
  });
  define_remote_tool_methods(cls);
  kit::method(cls, "react($self, task)\n--\n\n", {"task"},
              [](PyAgent& self, const kit::Args& a) { return run(self, a[0], false); });
  kit::method(cls, "run_simple($self, task)\n--\n\n", {"task"},
              [](PyAgent& self, const kit::Args& a) { return run(self, a[0], true); });
  kit::method(cls, "stream($self, task)\n--\n\n", {"task"},
              [](PyAgent& self, const kit::Args& a) { return start_stream(self, a[0]); });
  kit::method(cls, "config($self)\n--\n\n", {}, [](PyAgent& self, const kit::Args&) { return config_dict(self); });
  define_rpc_methods(cls);
  kit::method(cls, "list_tools($self)\n--\n\n", {}, [](PyAgent& self, const kit::Args&) { return list_tools(self); });
  define_tool_methods(cls);
  define_session_methods(cls);
  kit::method(cls, "register_plugin($self, plugin)\n--\n\n", {"plugin"}, [](PyAgent& self, const kit::Args& a) {
    // Checked before the lock is taken, so a wrong argument raises without touching the agent. The
    // lambda below may capture by reference because it runs before locked() returns.
    auto plugin = plugin::plugin_arg(a[0], "plugin");
    self.locked([&](NativeAgent& agent) { agent.plugins().register_plugin(std::move(plugin)); });
  });
}

}  // namespace tvko_native::agent
