/*
 * Connects the engine's callbacks to the plugins and hooks. Where a step can be rewritten, plugins
 * go first and their result is written back into the caller's object; then the matching hook event
 * fires with a context of plain strings. Callbacks that return a decision hand the hooks' verdict
 * to the engine, while the void ones drop it. The plugin part is skipped when none is registered,
 * which saves the copies made for the wrappers.
 */
#include "agent/agent/plugin_app.hpp"

#include "react/engine/error.hpp"

namespace agent::agent::context {

using hooks::HookEvent;
using plugin::ToolCallWrapper;
using plugin::ToolResultWrapper;
using react::engine::ReactError;

core::rt::Task<void> AgentReActApp::on_thought(const std::string& thought) {
  auto ctx = make_context();
  ctx.set("thought", thought);
  auto hook = hooks.trigger(HookEvent::OnMessage, std::move(ctx));
  // The decision is discarded, so an Abort or Error from an OnMessage hook does not stop the run
  // here.
  co_await std::move(hook);
}

core::rt::Task<AgentReActApp::HookDecision> AgentReActApp::before_llm_call(react::llm::types::LlmRequest& request) {
  if (plugins.count() != 0) {
    auto wrapper = plugin::LlmRequestWrapper::from(request);
    auto passing = plugins.on_llm_request(std::move(wrapper));
    auto changed = co_await std::move(passing);
    // If the chain gave the request up, it goes on as it was. Metadata added by a plugin is not
    // carried over, as write_to() has no field for it.
    if (changed) std::move(*changed).write_to(request);
  }
  auto ctx = make_context();
  // Read after the write-back, so hooks see the model a plugin may have chosen.
  ctx.set("model", request.model);
  auto hook = hooks.trigger(HookEvent::BeforeLlmCall, std::move(ctx));
  co_return co_await std::move(hook);
}

core::rt::Task<void> AgentReActApp::after_llm_response(plugin::ChatCompletionResponse& response) {
  if (plugins.count() != 0) {
    // The plugins get a copy because the chain consumes its value, and the original is still
    // needed when the result is absent.
    plugin::ChatCompletionResponse copy = response;
    auto passing = plugins.on_llm_response(std::move(copy));
    auto changed = co_await std::move(passing);
    if (changed) response = std::move(*changed);
  }
  auto ctx = make_context();
  ctx.set("response_type", "react");
  auto hook = hooks.trigger(HookEvent::AfterLlmCall, std::move(ctx));
  co_await std::move(hook);
}

// Fires the same event as after_llm_response(), without involving plugins. Hooks can tell the two
// apart by response_type, "stream" here and "react" there.
core::rt::Task<void> AgentReActApp::after_llm_response_step(const std::string& text, bool had_tool_call) {
  auto ctx = make_context();
  ctx.set("response_type", "stream");
  ctx.set("response_text", text);
  ctx.set("had_tool_call", had_tool_call ? "true" : "false");
  auto hook = hooks.trigger(HookEvent::AfterLlmCall, std::move(ctx));
  co_await std::move(hook);
}

// AgentStream::next() fires OnComplete too, with total_tokens in place of answer, so a hook must
// check which key is present.
core::rt::Task<void> AgentReActApp::on_final_answer(const std::string& answer) {
  auto ctx = make_context();
  ctx.set("answer", answer);
  auto hook = hooks.trigger(HookEvent::OnComplete, std::move(ctx));
  co_await std::move(hook);
}

core::rt::Task<AgentReActApp::HookDecision> AgentReActApp::before_tool_call(const std::string& name,
                                                                             core::json::Value& args) {
  if (plugins.count() != 0) {
    ToolCallWrapper wrapper{name, std::nullopt, args, {}};
    auto passing = plugins.on_tool_call(std::move(wrapper));
    auto changed = co_await std::move(passing);
    // Just the arguments are taken back; a name, id or metadata changed by a plugin has no effect
    // on the call.
    if (changed) args = std::move(changed->args);
  }
  auto ctx = make_context();
  ctx.set("tool_name", name);
  ctx.set("tool_args", core::json::to_string(args));
  auto hook = hooks.trigger(HookEvent::BeforeToolCall, std::move(ctx));
  co_return co_await std::move(hook);
}

core::rt::Task<AgentReActApp::HookDecision> AgentReActApp::after_tool_result(const std::string& name,
                                                                              ToolOutcome& outcome) {
  // Taken before the plugins run, so hooks see the tool's own result and not a rewritten one. For
  // a failed call it is empty.
  const std::string hook_text = outcome.ok() ? core::json::to_string(outcome.value()) : std::string();
  if (plugins.count() != 0) {
    ToolResultWrapper wrapper;
    if (outcome.ok()) {
      wrapper.result = outcome.value();
      wrapper.success = true;
    } else {
      wrapper.result = nullptr;
      wrapper.success = false;
      wrapper.error = outcome.error().display();
    }
    // Kept for the comparison below, since wrapper is moved into the chain. Metadata is not
    // compared, so changing it alone counts as no change.
    const ToolResultWrapper original = wrapper;
    auto passing = plugins.on_tool_result(std::move(wrapper));
    auto changed = co_await std::move(passing);
    // A result given back as it came leaves the outcome (and its error) alone.
    const bool same = changed && changed->success == original.success && changed->result == original.result &&
                      changed->error == original.error;
    if (changed && !same) {
      // A plugin can turn a failure into a success or the reverse. A failed call returned with
      // success true and result 5 becomes an ok outcome of 5; success false without an error text
      // becomes a tool error reading "Plugin error".
      if (changed->success) {
        outcome = ToolOutcome(std::move(changed->result));
      } else {
        outcome = ToolOutcome(core::Err{ReactError::ToolError(changed->error.value_or("Plugin error"))});
      }
    }
  }
  auto ctx = make_context();
  ctx.set("tool_name", name);
  ctx.set("tool_result", hook_text);
  auto hook = hooks.trigger(HookEvent::AfterToolCall, std::move(ctx));
  co_return co_await std::move(hook);
}

}  // namespace agent::agent::context
