// The reply of a complete call and the items of a streamed reply.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "react/llm/vendor/openaicompatible.hpp"

namespace react::llm::response {

namespace oac = react::llm::vendor::openaicompatible;

// A complete reply; one case, OpenAI.
struct LlmResponse {
  oac::ChatCompletionResponse openai;

  static LlmResponse OpenAI(oac::ChatCompletionResponse r) { return {std::move(r)}; }
  bool operator==(const LlmResponse&) const = default;
};

// One item of a streamed reply.
struct StreamToken {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string text;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolCall {
    std::optional<std::string> id;
    std::string name;
    core::json::Value args;
    bool operator==(const ToolCall&) const = default;
  };
  struct Usage {
    oac::Usage usage;
    bool operator==(const Usage&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  // The run was stopped before it ended (never produced by the LLM layer).
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  std::variant<Text, Thinking, ToolCall, Usage, Done, Stopped> v;

  static StreamToken text(std::string t) { return {Text{std::move(t)}}; }
  static StreamToken thinking(std::string t) { return {Thinking{std::move(t)}}; }
  static StreamToken tool_call(std::optional<std::string> id, std::string name, core::json::Value args) {
    return {ToolCall{std::move(id), std::move(name), std::move(args)}};
  }
  static StreamToken usage(oac::Usage u) { return {Usage{std::move(u)}}; }
  static StreamToken done() { return {Done{}}; }
  static StreamToken stopped() { return {Stopped{}}; }

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const StreamToken&) const = default;
};

}  // namespace react::llm::response
