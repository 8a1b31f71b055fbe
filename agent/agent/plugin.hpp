// Plugins: user code that rewrites what flows through an agent run. A
// registry passes a value through every plugin in registration order.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "react/llm/response.hpp"
#include "react/llm/types.hpp"
#include "react/llm/vendor/openaicompatible.hpp"

namespace agent::agent::plugin {

using ChatCompletionResponse = react::llm::vendor::openaicompatible::ChatCompletionResponse;
using Metadata = std::map<std::string, std::string>;

struct LlmRequestWrapper {
  react::llm::types::Content content;
  std::string model;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;
  Metadata metadata;

  static LlmRequestWrapper from(const react::llm::types::LlmRequest& request) {
    return {request.content, request.model, request.temperature, request.top_p, request.top_k, request.max_tokens, {}};
  }
  // Writes every request field back.
  void write_to(react::llm::types::LlmRequest& request) && {
    request.content = std::move(content);
    request.model = std::move(model);
    request.temperature = temperature;
    request.top_p = top_p;
    request.top_k = top_k;
    request.max_tokens = max_tokens;
  }
};

struct ToolCallWrapper {
  std::string name;
  std::optional<std::string> id;
  core::json::Value args;
  Metadata metadata;
};

struct ToolResultWrapper {
  core::json::Value result;  // null when the call failed
  bool success = false;
  std::optional<std::string> error;
  Metadata metadata;
};

struct StreamTokenWrapper {
  react::llm::response::StreamToken token;

  static StreamTokenWrapper from(const react::llm::response::StreamToken& token) { return {token}; }
};

// An absent result ends the chain: the value is given up.
class AgentPlugin {
 public:
  virtual ~AgentPlugin() = default;
  virtual std::string_view name() const = 0;
  virtual core::rt::Task<std::optional<LlmRequestWrapper>> on_llm_request(LlmRequestWrapper request) = 0;
  virtual core::rt::Task<std::optional<ChatCompletionResponse>> on_llm_response(ChatCompletionResponse response) = 0;
  virtual core::rt::Task<std::optional<ToolCallWrapper>> on_tool_call(ToolCallWrapper call) = 0;
  virtual core::rt::Task<std::optional<ToolResultWrapper>> on_tool_result(ToolResultWrapper result) = 0;
  // Default: the token unchanged.
  virtual core::rt::Task<std::optional<StreamTokenWrapper>> on_stream_token(StreamTokenWrapper token) {
    co_return std::optional<StreamTokenWrapper>(std::move(token));
  }
};

// Plugins in registration order. Copies share the list and the count.
class PluginRegistry {
 public:
  PluginRegistry() : list_(std::make_shared<List>()) {}

  void register_plugin(std::shared_ptr<AgentPlugin> plugin) const;
  // A copy of the list, in registration order.
  std::vector<std::shared_ptr<AgentPlugin>> plugins() const;
  // The number of registered plugins, read without the list lock.
  std::size_t count() const { return list_->count.load(std::memory_order_acquire); }

  core::rt::Task<std::optional<LlmRequestWrapper>> on_llm_request(LlmRequestWrapper request) const;
  core::rt::Task<std::optional<ChatCompletionResponse>> on_llm_response(ChatCompletionResponse response) const;
  core::rt::Task<std::optional<ToolCallWrapper>> on_tool_call(ToolCallWrapper call) const;
  core::rt::Task<std::optional<ToolResultWrapper>> on_tool_result(ToolResultWrapper result) const;
  core::rt::Task<std::optional<StreamTokenWrapper>> on_stream_token(StreamTokenWrapper token) const;

 private:
  struct List {
    core::sync::Mutex mutex;
    std::vector<std::shared_ptr<AgentPlugin>> entries;
    std::atomic<std::size_t> count{0};  // entries.size(), read without the lock
  };
  std::shared_ptr<List> list_;
};

}  // namespace agent::agent::plugin
