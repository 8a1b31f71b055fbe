// The agent's error types: its own tool error, its own LLM error and AgentError.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace agent::error {

// The agent's tool error.
class ToolError {
 public:
  // The kind selects the message in `display`, so a new kind needs a case there.
  enum class Kind { NotFound, SchemaMismatch, ExecutionFailed, Timeout };

  static ToolError NotFound(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ToolError SchemaMismatch(std::string text) { return {Kind::SchemaMismatch, std::move(text)}; }
  static ToolError ExecutionFailed(std::string text) { return {Kind::ExecutionFailed, std::move(text)}; }
  // The text stays empty; `display` takes the whole message from the kind.
  static ToolError Timeout() { return {Kind::Timeout, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  // Compares kind and text: NotFound("a") and NotFound("b") are different errors.
  bool operator==(const ToolError&) const = default;

 private:
  // Private, so errors are made through the factories above, which decide which kinds carry a
  // text.
  ToolError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// The agent's own LLM error (distinct from the LLM layer's).
class LlmError {
 public:
  enum class Kind { Http, Parse, Timeout, ApiKeyMissing, RateLimited };

  static LlmError Http(std::string text) { return {Kind::Http, std::move(text)}; }
  static LlmError Parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static LlmError Timeout() { return {Kind::Timeout, {}}; }
  // As with a time-out, there is no detail to keep: `text` returns an empty string.
  static LlmError ApiKeyMissing() { return {Kind::ApiKeyMissing, {}}; }
  static LlmError RateLimited() { return {Kind::RateLimited, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// A kind with a matching payload: an LlmError for Llm, a ToolError for Tool and a string for the
// rest. The private constructor does not check the pairing; the factories keep it.
class AgentError {
 public:
  enum class Kind { Llm, Tool, Config, Session, Bus, Serialization };

  static AgentError Llm(LlmError e) { return AgentError(Kind::Llm, std::move(e)); }
  static AgentError Tool(ToolError e) { return AgentError(Kind::Tool, std::move(e)); }
  static AgentError Config(std::string t) { return AgentError(Kind::Config, std::move(t)); }
  static AgentError Session(std::string t) { return AgentError(Kind::Session, std::move(t)); }
  static AgentError Bus(std::string t) { return AgentError(Kind::Bus, std::move(t)); }
  static AgentError Serialization(std::string t) { return AgentError(Kind::Serialization, std::move(t)); }

  Kind kind() const { return kind_; }
  // The payload: an LlmError, a ToolError or a text, by kind.
  const std::variant<LlmError, ToolError, std::string>& payload() const { return payload_; }
  // Prefixes the payload's own message: Bus("server already started") gives "Bus error: server
  // already started".
  std::string display() const;
  bool operator==(const AgentError&) const = default;

 private:
  // The argument's type picks the variant's alternative, so one constructor serves all the
  // factories.
  template <class P>
  AgentError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<LlmError, ToolError, std::string> payload_;
};

}  // namespace agent::error
