/*
 * Lets Python callbacks watch and replace the values that pass through an agent's four plugin
 * points. Each PythonPlugin hook hands its value to call_plugin_callback, which fills a wrapper,
 * calls Python, and compares what came back with the fill. A changed wrapper goes through the
 * matching read overload, and otherwise the original value moves on. Structured values cross the
 * border as JSON text, so fill serialises and read parses. The define functions in the last part
 * give Python the wrapper properties, the plugin constructor and the registry.
 */
#include "tvko/plugin.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "tvko/classes.hpp"
#include "tvko/content.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::plugin {

namespace oac = react::llm::vendor::openaicompatible;
using core::json::Value;
using core::rt::Task;

namespace {

constexpr const char* kTarget = "tvko_native::plugin";

// A text read as one JSON value; a text that is not JSON is a JSON string.
Value json_or_string(const std::string& text) {
  // The text {"q": 1} becomes an object and 42 a number, while hello, which does not parse,
  // becomes the string "hello". Plain words from a callback are therefore accepted without quotes.
  auto parsed = core::json::parse(text);
  if (parsed.ok()) return std::move(parsed).value();
  return Value(text);
}

}  // namespace

// ------------------------------------------------------------ conversions

PyToolCallWrapper fill(const rp::ToolCallWrapper& v) { return {v.name, core::json::to_string(v.args), v.id}; }

// Overwrites the fields the wrapper shows and leaves the rest of `from` as it was, so anything the
// wrapper does not carry survives the trip through Python.
rp::ToolCallWrapper read(const PyToolCallWrapper& w, rp::ToolCallWrapper from) {
  from.name = w.name;
  from.args = json_or_string(w.args);
  from.id = w.id;
  return from;
}

// The initialiser goes by position and must follow the member order of PyLlmRequestWrapper.
// Temperature and top_p share a type, as do max_tokens and top_k, so a swap would still compile.
PyLlmRequestWrapper fill(const rp::LlmRequestWrapper& v) {
  return {v.model, v.temperature, v.max_tokens, v.top_p, v.top_k,
          core::json::to_string(react::llm::types::content_to_json(v.content))};
}

rp::LlmRequestWrapper read(const PyLlmRequestWrapper& w, rp::LlmRequestWrapper from) {
  from.model = w.model;
  from.temperature = w.temperature;
  from.max_tokens = w.max_tokens;
  from.top_p = w.top_p;
  from.top_k = w.top_k;
  auto parsed = core::json::parse(w.input);
  // Input that parses as JSON is converted as structured content; anything else is taken whole as
  // plain text, so a callback may set input to hello without JSON quoting.
  from.content = parsed.ok() ? agent::json_to_content(parsed.value()) : react::llm::types::Content(w.input);
  return from;
}

PyToolResultWrapper fill(const rp::ToolResultWrapper& v) {
  return {core::json::to_string(v.result), v.success, v.error};
}

rp::ToolResultWrapper read(const PyToolResultWrapper& w, rp::ToolResultWrapper from) {
  from.result = json_or_string(w.result);
  from.success = w.success;
  from.error = w.error;
  return from;
}

// Shows the first choice, and of its tool calls the first. "Done" is the starting state and
// remains when there is no choice, or when the message has neither tool calls nor content.
PyLlmResponseWrapper fill(const rp::ChatCompletionResponse& v) {
  PyLlmResponseWrapper w{"Done", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (v.choices.empty()) return w;
  const auto& message = v.choices.front().message;
  // Tool calls win over content: a message with both is shown as "ToolCall" and its content stays
  // None. The check for an empty list protects front(), which is undefined on an empty vector.
  if (message.tool_calls && !message.tool_calls->empty()) {
    const auto& call = message.tool_calls->front();
    w.response_type = "ToolCall";
    w.tool_name = call.function.name;
    w.tool_args = call.function.arguments;
    w.tool_id = call.id;
  } else if (message.content) {
    w.response_type = "Text";
    w.content = message.content;
  }
  return w;
}

// Takes nothing from the earlier response; the unnamed parameter is there so that
// call_plugin_callback can call every read overload in the same way.
rp::ChatCompletionResponse read(const PyLlmResponseWrapper& w, const rp::ChatCompletionResponse&) {
  rp::ChatCompletionResponse out;
  out.id = "py-" + core::uuid::v4();
  out.object = "chat.completion";
  out.created = 1234567890;
  out.model = "python-model";
  oac::Choice choice;
  choice.index = 0;
  choice.message.role = "assistant";
  // Only the exact text "ToolCall" selects this branch. "Text", "Done" or any other value builds a
  // content message that finishes with "stop", with content absent if the wrapper has none.
  if (w.response_type == "ToolCall") {
    // Missing or unparsable arguments become an empty object. The text {"q": without its end thus
    // yields {}, and the arguments field holds serialised JSON either way.
    Value args = Value::object();
    if (w.tool_args) {
      auto parsed = core::json::parse(*w.tool_args);
      if (parsed.ok()) args = std::move(parsed).value();
    }
    oac::ToolCall call;
    // A call without an id gets a generated one; an id the wrapper carries is kept, so later
    // results can still refer to it.
    call.id = w.tool_id ? *w.tool_id : "call_" + core::uuid::v4();
    call.type = "function";
    call.function.name = w.tool_name;
    call.function.arguments = core::json::to_string(args);
    choice.message.tool_calls = std::vector<oac::ToolCall>{std::move(call)};
    choice.finish_reason = "tool_calls";
  } else {
    choice.message.content = w.content;
    choice.finish_reason = "stop";
  }
  out.choices.push_back(std::move(choice));
  return out;
}

// ------------------------------------------------------------ PythonPlugin

namespace {

// One callback call. The value goes on unchanged unless the callback gives
// back a wrapper of its class whose properties differ from the fill. Making
// the wrapper, the call and reading what came back take the interpreter lock
// once, off the workers.
template <class W, class V>
Task<std::optional<V>> call_plugin_callback(const std::string& plugin, const char* point,
                                            const std::shared_ptr<gil::Ref>& callback, V value) {
  // An empty Ref is what callable_arg makes from None. Leaving here spares the wrapper and the
  // interpreter lock for a point the plugin does not use.
  if (!*callback) co_return std::optional<V>(std::move(value));
  // Kept as the baseline for the comparison after the call. Python gets a copy, so a callback that
  // edits its wrapper in place cannot alter this one.
  auto filled = std::make_shared<const W>(fill(value));
  // PyTuple_Pack takes its own reference to the wrapper, so the local may go out of scope; the
  // tuple itself is a new reference, hence the steal.
  auto make_args = [filled]() {
    py::object wrapper = py::cast(W(*filled));
    return gil::Ref::steal(PyTuple_Pack(1, wrapper.ptr()));
  };
  // None or a foreign type gives nullopt. A match is copied out into a plain C++ value here, so
  // the code after the await touches no Python object.
  auto take = [](py::handle h) -> std::optional<W> {
    if (!py::isinstance<W>(h) || !kit::detail::has_native(h)) return std::nullopt;
    return h.cast<const W&>();
  };
  auto pending = utils::call_python_as<std::optional<W>>(callback, std::move(make_args), std::move(take));
  auto called = co_await std::move(pending);
  // A failing callback costs a warning and nothing else: the value goes on as if the plugin had no
  // callback at this point.
  if (!called.ok()) {
    TVKO_WARN(kTarget, "Plugin '{}' {} failed: {}", plugin, point, called.error());
    co_return std::optional<V>(std::move(value));
  }
  std::optional<W> returned = std::move(called).value();
  // Editing the wrapper without returning it has no effect, because None arrives as nullopt.
  // Skipping read for an equal wrapper matters most for responses, where read would replace the
  // whole completion and its id.
  if (!returned || *returned == *filled) co_return std::optional<V>(std::move(value));
  co_return std::optional<V>(read(*returned, std::move(value)));
}

}  // namespace

// The name and the callback are passed by reference into a coroutine that can suspend, so the
// plugin must stay alive until the task has finished.
Task<std::optional<rp::LlmRequestWrapper>> PythonPlugin::on_llm_request(rp::LlmRequestWrapper request) {
  co_return co_await call_plugin_callback<PyLlmRequestWrapper>(name_, "on_llm_request", on_llm_request_,
                                                               std::move(request));
}

// The wrapper class is named explicitly and the value type is deduced from the argument; together
// they select the fill and read overloads.
Task<std::optional<rp::ChatCompletionResponse>> PythonPlugin::on_llm_response(rp::ChatCompletionResponse response) {
  co_return co_await call_plugin_callback<PyLlmResponseWrapper>(name_, "on_llm_response", on_llm_response_,
                                                                std::move(response));
}

Task<std::optional<rp::ToolCallWrapper>> PythonPlugin::on_tool_call(rp::ToolCallWrapper call) {
  co_return co_await call_plugin_callback<PyToolCallWrapper>(name_, "on_tool_call", on_tool_call_,
                                                             std::move(call));
}

Task<std::optional<rp::ToolResultWrapper>> PythonPlugin::on_tool_result(rp::ToolResultWrapper result) {
  co_return co_await call_plugin_callback<PyToolResultWrapper>(name_, "on_tool_result", on_tool_result_,
                                                               std::move(result));
}

// The returned pointer shares ownership, so the plugin outlives the Python object it was taken
// from for as long as a holder keeps it.
std::shared_ptr<rp::AgentPlugin> plugin_arg(py::handle value, const char* arg) {
  return kit::to_instance<PyAgentPlugin>(value, arg).plugin;
}

// ------------------------------------------------------------ binding tables

namespace {

// A callable argument: None is absent.
gil::Ref callable_arg(py::handle value) {
  if (value.is_none()) return {};
  return gil::Ref::borrow(value.ptr());
}

// Both arms of the conditional need a common type, hence the py::object around the value. An empty
// optional becomes None, whereas an empty string stays a str.
py::object opt_str_to_py(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::none(); }
// Widening to double shows the float's exact value: a stored 0.1f reads in Python as
// 0.10000000149011612.
py::object opt_f32_to_py(const std::optional<float>& v) {
  return v ? py::object(py::float_(static_cast<double>(*v))) : py::none();
}
py::object opt_u32_to_py(const std::optional<std::uint32_t>& v) { return v ? py::object(py::int_(*v)) : py::none(); }

// Property tables: one line per field, its reader and its converter.
template <class Cls, class T>
void text_property(Cls& cls, const char* name, std::string T::*field) {
  // The member pointer is captured by value, since the accessors are used long after this function
  // returns. If the conversion throws, the assignment does not happen and the field keeps its old
  // value.
  kit::property(
      cls, name, [field](const T& self) { return py::str(self.*field); },
      [field](T& self, py::handle v, const char* arg) { self.*field = kit::to_str(v, arg); });
}

template <class Cls, class T>
void opt_text_property(Cls& cls, const char* name, std::optional<std::string> T::*field) {
  kit::property(
      cls, name, [field](const T& self) { return opt_str_to_py(self.*field); },
      [field](T& self, py::handle v, const char* arg) { self.*field = kit::to_opt_str(v, arg); });
}

template <class Cls, class T>
void opt_f32_property(Cls& cls, const char* name, std::optional<float> T::*field) {
  kit::property(
      cls, name, [field](const T& self) { return opt_f32_to_py(self.*field); },
      [field](T& self, py::handle v, const char* arg) { self.*field = kit::to_opt_f32(v, arg); });
}

template <class Cls, class T>
void opt_u32_property(Cls& cls, const char* name, std::optional<std::uint32_t> T::*field) {
  kit::property(
      cls, name, [field](const T& self) { return opt_u32_to_py(self.*field); },
      [field](T& self, py::handle v, const char* arg) { self.*field = kit::to_opt_int<std::uint32_t>(v, arg); });
}

}  // namespace

void define_agent_plugin(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_open_class<PyAgentPlugin>(
      m, "AgentPlugin",
      "AgentPlugin(name, on_llm_request=None, on_llm_response=None, on_tool_call=None, on_tool_result=None)\n--\n\n");
  // The argument positions follow this name list and are passed on in the order of the
  // PythonPlugin constructor. The four callbacks share one type, so a changed order would compile
  // and attach them to the wrong points.
  kit::init(cls, "AgentPlugin.__new__",
            {"name", kit::opt("on_llm_request"), kit::opt("on_llm_response"), kit::opt("on_tool_call"),
             kit::opt("on_tool_result")},
            [](const kit::Args& a) {
              std::string name = kit::to_str(a[0], "name");
              return new PyAgentPlugin{std::make_shared<PythonPlugin>(std::move(name), callable_arg(a[1]),
                                                                      callable_arg(a[2]), callable_arg(a[3]),
                                                                      callable_arg(a[4]))};
            });
  kit::method(cls, "get_name($self)\n--\n\n", {},
              [](PyAgentPlugin& self, const kit::Args&) { return py::str(std::string(self.plugin->name())); });
}

void define_plugin_registry(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_open_class<PyPluginRegistry>(m, "PluginRegistry", "PluginRegistry()\n--\n\n");
  kit::init(cls, "PluginRegistry.__new__", {}, [](const kit::Args&) { return new PyPluginRegistry(); });
  kit::method(cls, "register($self, plugin)\n--\n\n", {"plugin"}, [](PyPluginRegistry& self, const kit::Args& a) {
    // The argument is converted before the registry is called, so a wrong type raises and leaves
    // the registry as it was.
    self.registry.register_plugin(plugin_arg(a[0], "plugin"));
  });
  kit::method(cls, "list_plugins($self)\n--\n\n", {}, [](PyPluginRegistry& self, const kit::Args&) {
    // Builds a new list of names on every call; changing it in Python does not touch the registry.
    py::list names;
    for (const auto& p : self.registry.plugins()) names.append(py::str(std::string(p->name())));
    return names;
  });
}

// No constructor is registered for this or the other wrapper classes below; a callback receives a
// filled instance, edits it and returns it.
void define_llm_request_wrapper(py::module_& m) {
  auto cls = kit::define_class<PyLlmRequestWrapper>(m, "LlmRequestWrapper", "");
  text_property(cls, "model", &PyLlmRequestWrapper::model);
  opt_f32_property(cls, "temperature", &PyLlmRequestWrapper::temperature);
  opt_u32_property(cls, "max_tokens", &PyLlmRequestWrapper::max_tokens);
  opt_f32_property(cls, "top_p", &PyLlmRequestWrapper::top_p);
  opt_u32_property(cls, "top_k", &PyLlmRequestWrapper::top_k);
  text_property(cls, "input", &PyLlmRequestWrapper::input);
}

void define_llm_response_wrapper(py::module_& m) {
  auto cls = kit::define_class<PyLlmResponseWrapper>(m, "LlmResponseWrapper", "");
  // Free text with no check on assignment; its meaning is decided when read compares it with
  // "ToolCall".
  text_property(cls, "response_type", &PyLlmResponseWrapper::response_type);
  opt_text_property(cls, "content", &PyLlmResponseWrapper::content);
  opt_text_property(cls, "tool_name", &PyLlmResponseWrapper::tool_name);
  opt_text_property(cls, "tool_args", &PyLlmResponseWrapper::tool_args);
  opt_text_property(cls, "tool_id", &PyLlmResponseWrapper::tool_id);
}

void define_tool_call_wrapper(py::module_& m) {
  auto cls = kit::define_class<PyToolCallWrapper>(m, "ToolCallWrapper", "");
  text_property(cls, "name", &PyToolCallWrapper::name);
  // Holds JSON text, not a dict: a callback parses it and assigns text back, which read turns into
  // a value again.
  text_property(cls, "args", &PyToolCallWrapper::args);
  opt_text_property(cls, "id", &PyToolCallWrapper::id);
}

void define_tool_result_wrapper(py::module_& m) {
  auto cls = kit::define_class<PyToolResultWrapper>(m, "ToolResultWrapper", "");
  text_property(cls, "result", &PyToolResultWrapper::result);
  // The one bool among the wrapper fields, so its accessors are written out here instead of using
  // a shared helper.
  kit::property(
      cls, "success", [](const PyToolResultWrapper& self) { return py::bool_(self.success); },
      [](PyToolResultWrapper& self, py::handle v, const char* arg) { self.success = kit::to_bool(v, arg); });
  opt_text_property(cls, "error", &PyToolResultWrapper::error);
}

}  // namespace tvko_native::plugin
