// The static callback interface the engine is written against.
#pragma once

#include <concepts>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "react/engine/app.hpp"
#include "react/engine/error.hpp"
#include "react/llm/types.hpp"
#include "react/llm/vendor/openaicompatible.hpp"

namespace react::runtime::app {

// The outcome of one tool call as the app sees it.
using ToolOutcome = core::Result<core::json::Value, react::engine::ReactError>;

// Every callback is awaited before the engine goes on. before_llm_call may
// rewrite the request (the change stays for the rest of the run);
// after_llm_response may rewrite the reply; before_tool_call the arguments;
// after_tool_result the outcome. A decision other than Continue ends the run.
template <class A>
concept ReActApp = std::default_initializable<A> && std::movable<A> &&
    requires(A& app, const std::string& text, bool flag, react::llm::types::LlmRequest& request,
             react::llm::vendor::openaicompatible::ChatCompletionResponse& reply, core::json::Value& args,
             ToolOutcome& outcome) {
      { app.on_thought(text) } -> std::same_as<core::rt::Task<void>>;
      { app.before_llm_call(request) } -> std::same_as<core::rt::Task<HookDecision>>;
      { app.after_llm_response(reply) } -> std::same_as<core::rt::Task<void>>;
      { app.after_llm_response_step(text, flag) } -> std::same_as<core::rt::Task<void>>;
      { app.on_final_answer(text) } -> std::same_as<core::rt::Task<void>>;
      { app.before_tool_call(text, args) } -> std::same_as<core::rt::Task<HookDecision>>;
      { app.after_tool_result(text, outcome) } -> std::same_as<core::rt::Task<HookDecision>>;
    };

}  // namespace react::runtime::app
