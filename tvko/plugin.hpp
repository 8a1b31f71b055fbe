// Python plugins: the wrapper classes a plugin callback sees, "AgentPlugin"
// (a PythonPlugin behind it), "PluginRegistry" and Agent.register_plugin.
//
// A callback gets a new wrapper filled from the runtime's value. A returned
// wrapper whose properties differ from that fill is read back into a new
// value; anything else (no callback, None, an unchanged wrapper, another
// type, a failure) passes the value on as it was, so the next plugin runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "agent/agent/plugin.hpp"
#include "tvko/gil.hpp"

namespace tvko_native::plugin {

namespace py = pybind11;
namespace rp = ::agent::agent::plugin;

// ---------------------------------------------------------- wrapper classes

struct PyToolCallWrapper {
  std::string name;
  std::string args;
  std::optional<std::string> id;
  bool operator==(const PyToolCallWrapper&) const = default;
};

struct PyLlmRequestWrapper {
  std::string model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::string input;
  bool operator==(const PyLlmRequestWrapper&) const = default;
};

struct PyToolResultWrapper {
  std::string result;
  bool success = false;
  std::optional<std::string> error;
  bool operator==(const PyToolResultWrapper&) const = default;
};

struct PyLlmResponseWrapper {
  std::string response_type;
  std::optional<std::string> content;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_args;
  std::optional<std::string> tool_id;
  bool operator==(const PyLlmResponseWrapper&) const = default;
};

// Filling a wrapper from a runtime value, and reading one back. `read`
// starts from the value the wrapper was filled from (for what the wrapper
// does not carry).
PyToolCallWrapper fill(const rp::ToolCallWrapper& v);
PyLlmRequestWrapper fill(const rp::LlmRequestWrapper& v);
PyToolResultWrapper fill(const rp::ToolResultWrapper& v);
PyLlmResponseWrapper fill(const rp::ChatCompletionResponse& v);
rp::ToolCallWrapper read(const PyToolCallWrapper& w, rp::ToolCallWrapper from);
rp::LlmRequestWrapper read(const PyLlmRequestWrapper& w, rp::LlmRequestWrapper from);
rp::ToolResultWrapper read(const PyToolResultWrapper& w, rp::ToolResultWrapper from);
// A new completion: "python-model", one choice built from the wrapper.
rp::ChatCompletionResponse read(const PyLlmResponseWrapper& w, const rp::ChatCompletionResponse& from);

// ------------------------------------------------------------ PythonPlugin

class PythonPlugin : public rp::AgentPlugin {
 public:
  PythonPlugin(std::string name, gil::Ref on_llm_request, gil::Ref on_llm_response, gil::Ref on_tool_call,
               gil::Ref on_tool_result)
      : name_(std::move(name)),
        on_llm_request_(std::make_shared<gil::Ref>(std::move(on_llm_request))),
        on_llm_response_(std::make_shared<gil::Ref>(std::move(on_llm_response))),
        on_tool_call_(std::make_shared<gil::Ref>(std::move(on_tool_call))),
        on_tool_result_(std::make_shared<gil::Ref>(std::move(on_tool_result))) {}

  std::string_view name() const override { return name_; }
  core::rt::Task<std::optional<rp::LlmRequestWrapper>> on_llm_request(rp::LlmRequestWrapper request) override;
  core::rt::Task<std::optional<rp::ChatCompletionResponse>> on_llm_response(
      rp::ChatCompletionResponse response) override;
  core::rt::Task<std::optional<rp::ToolCallWrapper>> on_tool_call(rp::ToolCallWrapper call) override;
  core::rt::Task<std::optional<rp::ToolResultWrapper>> on_tool_result(rp::ToolResultWrapper result) override;

 private:
  std::string name_;
  std::shared_ptr<gil::Ref> on_llm_request_;
  std::shared_ptr<gil::Ref> on_llm_response_;
  std::shared_ptr<gil::Ref> on_tool_call_;
  std::shared_ptr<gil::Ref> on_tool_result_;
};

struct PyAgentPlugin {
  std::shared_ptr<PythonPlugin> plugin;
};

struct PyPluginRegistry {
  rp::PluginRegistry registry;
};

// The plugin behind an "AgentPlugin" argument named `arg` (TypeError otherwise).
std::shared_ptr<rp::AgentPlugin> plugin_arg(py::handle value, const char* arg);

}  // namespace tvko_native::plugin
