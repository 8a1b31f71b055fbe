// The agent RPC messages: the request a query carries, the response that
// answers it, and the event replies of a streamed run. Written compactly, in
// field order, absent values as null; read from the object or array form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "react/llm/response.hpp"
#include "react/tool/error.hpp"

namespace agent::bus {

using core::json::Value;
using react::tool::error::ToolError;

struct AgentRpcRequest {
  std::string method;
  std::optional<std::string> task;
  std::optional<std::string> tool_name;
  std::optional<Value> args;

  bool operator==(const AgentRpcRequest&) const = default;
};

struct AgentRpcResponse {
  bool ok = false;
  std::optional<Value> result;
  std::optional<std::string> error;

  static AgentRpcResponse success(Value result) { return {true, std::move(result), std::nullopt}; }
  static AgentRpcResponse failure(std::string error) { return {false, std::nullopt, std::move(error)}; }

  bool operator==(const AgentRpcResponse&) const = default;
};

// Method names as sent, and their accepted aliases.
inline constexpr std::string_view kLlmRun = "llm/run";
inline constexpr std::string_view kStreamRun = "stream/run";
inline constexpr std::string_view kToolList = "tool/list";
inline constexpr std::string_view kToolCall = "tool/call";
inline bool is_llm_run(std::string_view m) { return m == kLlmRun || m == "llm_run"; }
inline bool is_stream_run(std::string_view m) { return m == kStreamRun || m == "stream_run"; }

// {"method":…,"task":…,"tool_name":…,"args":…}
std::string write_request(const AgentRpcRequest& request);
// {"ok":…,"result":…,"error":…}
std::string write_response(const AgentRpcResponse& response);

// Strict readers; every message ends with its position.
core::Result<AgentRpcRequest, core::json::Error> read_request(std::string_view text);
// The server's reader: the same checks and messages, but `args` is read only
// for "tool/call", the one method that uses it; elsewhere it is stepped over.
core::Result<AgentRpcRequest, core::json::Error> read_served_request(std::string_view text);
core::Result<AgentRpcResponse, core::json::Error> read_response(std::string_view text);
// read_response, failing with Failed("invalid response JSON: {}").
core::Result<AgentRpcResponse, ToolError> decode_response(std::string_view text);

// Event replies of a streamed run: {ok true, result {"event": E}}.
AgentRpcResponse text_event(std::string text);
AgentRpcResponse tool_call_event(const react::llm::response::StreamToken::ToolCall& call);
AgentRpcResponse done_event(std::string text);
AgentRpcResponse stopped_event(std::string text);

}  // namespace agent::bus
