// Errors of the reason-and-act engine.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "react/llm/types.hpp"
#include "react/resilience/resilience.hpp"

namespace react::engine {

using LlmError = react::llm::types::LlmError;
using ResilienceError = react::resilience::ResilienceError<LlmError>;

class ReactError {
 public:
  enum class Kind { Llm, ToolError, Malformed, Timeout, Resilience, HookAbort };

  static ReactError Llm(LlmError e) { return ReactError(Kind::Llm, std::move(e)); }
  static ReactError ToolError(std::string text) { return ReactError(Kind::ToolError, std::move(text)); }
  static ReactError Malformed(std::string text) { return ReactError(Kind::Malformed, std::move(text)); }
  static ReactError Timeout(std::string text) { return ReactError(Kind::Timeout, std::move(text)); }
  static ReactError Resilience(ResilienceError e) { return ReactError(Kind::Resilience, std::move(e)); }
  static ReactError HookAbort(std::string text) { return ReactError(Kind::HookAbort, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload of ToolError, Malformed, Timeout and HookAbort; empty otherwise.
  const std::string& text() const;
  const LlmError* llm_error() const { return std::get_if<LlmError>(&payload_); }
  const ResilienceError* resilience_error() const { return std::get_if<ResilienceError>(&payload_); }

  // "LLM error: {}", "Tool error: {}", "Malformed response: {}", "Engine timeout: {}",
  // "Resilience error: {}", "Hook abort: {}".
  std::string display() const;
  // The case name and the payload's debug text in parentheses.
  std::string debug() const;

  bool operator==(const ReactError& o) const { return kind_ == o.kind_ && debug() == o.debug(); }

 private:
  template <class P>
  ReactError(Kind kind, P payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, LlmError, ResilienceError> payload_;
};

// The engine was built without an LLM client.
struct BuilderError {
  std::string display() const { return "LLM is required"; }
  std::string debug() const { return "LlmRequired"; }
};

}  // namespace react::engine
