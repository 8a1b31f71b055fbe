// Chat-completions reply bodies for the agent tests that talk to the local
// chat server: complete replies, tool calls, event-stream chunks, settings.
#pragma once

#include <string>

#include "agent/agent/agentic.hpp"
#include "core/json.hpp"

namespace agent_test {

inline std::string reply_json(const std::string& message, const std::string& finish) {
  return R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)" + message +
         R"(,"finish_reason":")" + finish + R"("}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";
}

inline std::string tool_call_reply(const std::string& id, const std::string& name, const std::string& args) {
  core::json::Value call = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  core::json::Value msg = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", core::json::Value::array({call})}};
  return reply_json(msg.dump(), "tool_calls");
}

inline std::string chunk(const std::string& delta, const std::string& extra = "") {
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         delta + extra + "}]}";
}

// Settings of an agent whose model is the chat server at `base_url`.
inline agent::agent::agentic::AgentSettings local_settings(const std::string& base_url, std::string name,
                                                           std::string model = "gpt-test") {
  agent::agent::agentic::AgentSettings s;
  s.name = std::move(name);
  s.model = std::move(model);
  s.base_url = base_url;
  s.api_key = "sk-local";
  s.system_prompt = "Be brief.";
  s.timeout_secs = 30;
  return s;
}

}  // namespace agent_test
