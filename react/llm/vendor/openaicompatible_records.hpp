// Records of OpenAI-compatible chat-completions replies and stream chunks,
// with their readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace react::llm::vendor::openaicompatible {

using core::json::Value;

struct PromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cached_tokens;
  bool operator==(const PromptTokensDetails&) const = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  bool operator==(const Usage&) const = default;
};

struct LogProbContent {
  std::string token;
  float logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  bool operator==(const LogProbContent&) const = default;
};

struct LogProbs {
  std::optional<std::vector<LogProbContent>> content;
  bool operator==(const LogProbs&) const = default;
};

struct FunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<FunctionCall> function_call;
  std::optional<std::string> reasoning_content;
  // Every other member of the message object (an object ordered by key).
  Value extra = Value::object();
  bool operator==(const ChatMessage&) const = default;
};

struct Choice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::optional<std::string> finish_reason;
  std::optional<std::uint32_t> stop_reason;
  std::optional<LogProbs> logprobs;
  bool operator==(const Choice&) const = default;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
  std::optional<std::string> system_fingerprint;
  std::optional<Value> nvext;
  bool operator==(const ChatCompletionResponse&) const = default;
};

struct FunctionCallDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const FunctionCallDelta&) const = default;
};

struct ToolCallDelta {
  std::optional<std::uint32_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<FunctionCallDelta> function;
  bool operator==(const ToolCallDelta&) const = default;
};

struct Delta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
  std::optional<FunctionCallDelta> function_call;
  std::optional<std::string> reasoning_content;
  bool operator==(const Delta&) const = default;
};

struct ChunkChoice {
  std::uint32_t index = 0;
  Delta delta;
  std::optional<std::string> finish_reason;
  std::optional<LogProbs> logprobs;
  bool operator==(const ChunkChoice&) const = default;
};

struct ChatCompletionChunk {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChunkChoice> choices;
  std::optional<Usage> usage;
  bool operator==(const ChatCompletionChunk&) const = default;
};

// ---- reading and writing --------------------------------------------------------

// One JSON document (surrounding white space allowed) as a reply / a chunk.
core::Result<ChatCompletionResponse, core::json::Error> read_response(std::string_view text);
// A chunk goes through the one-pass reader first; a chunk that reader does not
// take (an error, or a rare shape) is read again by the tree reader, which
// gives the error.
core::Result<ChatCompletionChunk, core::json::Error> read_chunk(std::string_view text);
// The two paths on their own: the one-pass reader (nothing when it declines)
// and the tree reader.
std::optional<ChatCompletionChunk> read_chunk_one_pass(std::string_view text);
core::Result<ChatCompletionChunk, core::json::Error> read_chunk_tree(std::string_view text);

// The service's own error text when `text` is a JSON object with an "error"
// member that is not null: "service error: " and the member's "message" text,
// the member itself when it is a text, or the member as JSON.
std::optional<std::string> service_error_text(std::string_view text);

// Compact JSON in declaration order, absent fields as null. Fails (with a
// reason) only when a message's `extra` is neither an object nor null.
core::Result<core::json::Record, std::string> to_record(const ChatCompletionResponse& r);
core::json::Record to_record(const FunctionCall& f);
core::json::Record to_record(const Usage& u);

}  // namespace react::llm::vendor::openaicompatible
