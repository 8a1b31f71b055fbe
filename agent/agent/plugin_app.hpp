// The agent's engine callbacks: each runs the plugin chain for its value, then
// fires the agent's hooks for the point.
#pragma once

#include <string>

#include "agent/agent/hooks.hpp"
#include "agent/agent/plugin.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "react/engine/react_app.hpp"
#include "react/llm/types.hpp"

namespace agent::agent::context {

class AgentReActApp {
 public:
  using HookDecision = react::runtime::app::HookDecision;
  using ToolOutcome = react::runtime::app::ToolOutcome;

  // An empty id and registries of its own.
  AgentReActApp() = default;
  AgentReActApp(std::string agent_id, hooks::HookRegistry hooks, plugin::PluginRegistry plugins)
      : agent_id(std::move(agent_id)), hooks(std::move(hooks)), plugins(std::move(plugins)) {}

  core::rt::Task<void> on_thought(const std::string& thought);
  core::rt::Task<HookDecision> before_llm_call(react::llm::types::LlmRequest& request);
  core::rt::Task<void> after_llm_response(plugin::ChatCompletionResponse& response);
  core::rt::Task<void> after_llm_response_step(const std::string& text, bool had_tool_call);
  core::rt::Task<void> on_final_answer(const std::string& answer);
  core::rt::Task<HookDecision> before_tool_call(const std::string& name, core::json::Value& args);
  core::rt::Task<HookDecision> after_tool_result(const std::string& name, ToolOutcome& outcome);

  std::string agent_id;
  hooks::HookRegistry hooks;       // shares the agent's hook table
  plugin::PluginRegistry plugins;  // shares the agent's plugin list

 private:
  hooks::HookContext make_context() const { return hooks::HookContext(agent_id); }
};

static_assert(react::runtime::app::ReActApp<AgentReActApp>);

}  // namespace agent::agent::context
