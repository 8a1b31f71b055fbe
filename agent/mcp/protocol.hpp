// JSON-RPC envelopes and MCP payload records, with their readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace agent::mcp::protocol {

using core::json::Value;
using JsonError = core::json::Error;
template <class T>
using ReadResult = core::Result<T, JsonError>;

std::string default_jsonrpc();

// An outgoing request. `params` absent means no "params" member at all.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  Value id;
  std::string method;
  std::optional<Value> params;

  // Compact text, members "jsonrpc", "id", "method", "params" (child-process form).
  std::string to_line() const;
  // Object value, members ordered by key (HTTP form).
  Value to_value() const;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Value> data;
};

struct JsonRpcResponse {
  std::string jsonrpc = default_jsonrpc();
  Value id;
  std::optional<Value> result;
  std::optional<JsonRpcError> error;
};

struct ServerCapabilities {
  Value tools;
  Value resources;
  Value prompts;

  // {"prompts","resources","tools"}, a missing capability written as null.
  Value to_value() const;
  bool operator==(const ServerCapabilities&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Value input_schema;

  Value to_value() const;
};

struct McpResource {
  std::string uri;
  std::string name;
  std::string description;
  std::optional<std::string> mime_type;

  Value to_value() const;
};

struct McpPromptArgument {
  std::string name;
  std::string description;
  std::optional<bool> required;

  Value to_value() const;
};

struct McpPrompt {
  std::string name;
  std::string description;
  std::optional<std::vector<McpPromptArgument>> arguments;

  Value to_value() const;
};

struct ResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;

  Value to_value() const;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;

  Value to_value() const;
};

// Reads one reply: exactly one JSON value, white space around it allowed.
// Errors carry their position ("... at line L column C").
ReadResult<JsonRpcResponse> read_response(std::string_view text);

// The text of member `key` of the object that `text` holds, found without
// reading the values (so at any nesting depth); nullopt when `text` is not an
// object or has no such member before its first fault.
std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key);

// The client's answer to a message of the server, when it is a request (an
// object with a "method" text and an "id" that is a text or a number):
// "ping" gets an empty result, "roots/list" an empty list of roots, any other
// method the error "Method not found" (-32601). Nullopt for anything else (a
// response, a notification, text that is not JSON), which is never answered.
std::optional<Value> answer_server_request(std::string_view text);

// Record readers over parsed values (errors carry no position).
ReadResult<JsonRpcResponse> read_response_value(const Value& v);
ReadResult<JsonRpcError> read_error(const Value& v);
ReadResult<ServerCapabilities> read_capabilities(const Value& v);
ReadResult<ToolDefinition> read_tool(const Value& v);
ReadResult<McpResource> read_resource(const Value& v);
ReadResult<McpPrompt> read_prompt(const Value& v);
ReadResult<McpPromptArgument> read_prompt_argument(const Value& v);
ReadResult<ReadResourceResult> read_resource_result(const Value& v);
ReadResult<ResourceContents> read_resource_contents(const Value& v);

// A JSON array read element by element; the first failing element fails all.
ReadResult<std::vector<ToolDefinition>> read_tools(const Value& v);
ReadResult<std::vector<McpResource>> read_resources(const Value& v);
ReadResult<std::vector<McpPrompt>> read_prompts(const Value& v);

}  // namespace agent::mcp::protocol
