// Conversation records shared by everything that talks to a model: messages,
// content and its parts, the request record, tool and prompt-entry records,
// the LLM layer's error, and the session and context a client reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace core::json {
struct Node;
}

namespace react::llm::types {

using core::json::Value;

// ---- content ---------------------------------------------------------------

struct BinarySource {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Base64 {
    std::string data;
    bool operator==(const Base64&) const = default;
  };
  std::variant<Url, Base64> v;

  static BinarySource url(std::string u) { return {Url{std::move(u)}}; }
  static BinarySource base64(std::string d) { return {Base64{std::move(d)}}; }
  bool operator==(const BinarySource&) const = default;
};

struct Binary {
  std::string content_type;
  BinarySource source;
  std::optional<std::string> name;
  bool operator==(const Binary&) const = default;
};

struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Binary {
    types::Binary binary;
    bool operator==(const Binary&) const = default;
  };
  std::variant<Text, Binary> v;

  static ContentPart text(std::string t) { return {Text{std::move(t)}}; }
  static ContentPart binary(types::Binary b) { return {Binary{std::move(b)}}; }
  bool operator==(const ContentPart&) const = default;
};

// Plain text or a list of parts.
struct Content {
  std::variant<std::string, std::vector<ContentPart>> v;

  Content() : v(std::string()) {}
  Content(std::string text) : v(std::move(text)) {}  // NOLINT: text content
  Content(const char* text) : v(std::string(text)) {}  // NOLINT
  Content(std::vector<ContentPart> parts) : v(std::move(parts)) {}  // NOLINT

  // A JSON list of parts, else a single part, else plain text. Never fails.
  static Content from(std::string_view text);

  bool is_text() const { return v.index() == 0; }
  bool is_parts() const { return v.index() == 1; }
  const std::string& text() const { return std::get<0>(v); }
  const std::vector<ContentPart>& parts() const { return std::get<1>(v); }
  bool operator==(const Content&) const = default;
};

// ---- messages ----------------------------------------------------------------

struct LlmMessage {
  struct System {
    std::string content;
    bool operator==(const System&) const = default;
  };
  struct User {
    Content content;
    bool operator==(const User&) const = default;
  };
  struct Assistant {
    std::string content;
    bool operator==(const Assistant&) const = default;
  };
  struct AssistantToolCall {
    std::string tool_call_id;
    std::string name;
    Value args;
    bool operator==(const AssistantToolCall&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool operator==(const ToolResult&) const = default;
  };
  std::variant<System, User, Assistant, AssistantToolCall, ToolResult> v;

  static LlmMessage system(std::string content) { return {System{std::move(content)}}; }
  static LlmMessage user(Content content) { return {User{std::move(content)}}; }
  static LlmMessage assistant(std::string content) { return {Assistant{std::move(content)}}; }
  static LlmMessage assistant_tool_call(std::string id, std::string name, Value args) {
    return {AssistantToolCall{std::move(id), std::move(name), std::move(args)}};
  }
  static LlmMessage tool_result(std::string id, std::string content) {
    return {ToolResult{std::move(id), std::move(content)}};
  }

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v); }
  // "System", "User", "Assistant", "AssistantToolCall" or "ToolResult".
  std::string_view case_name() const;

  LlmMessage clone() const { return *this; }
  bool operator==(const LlmMessage&) const = default;
};

// ---- request, tools and prompt entries --------------------------------------

struct LlmRequest {
  Content content;
  std::string model;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;
  bool operator==(const LlmRequest&) const = default;
};

struct LlmTool {
  std::string name;
  std::string description;
  Value parameters;
  bool operator==(const LlmTool&) const = default;
};

struct Skill {
  std::string name;
  std::string description;
  std::string category;
  bool operator==(const Skill&) const = default;
};

struct Rule {
  std::string text;
  bool operator==(const Rule&) const = default;
};

struct Instruction {
  std::string title;
  std::string text;
  bool operator==(const Instruction&) const = default;
};

// The built-in "load_skill" tool; a new record on every call.
LlmTool load_skill_tool();

// ---- session and context seen by clients -------------------------------------

// A conversation session: clients read its messages; only the engine pushes.
class ReactSession {
 public:
  virtual ~ReactSession() = default;
  virtual void push(LlmMessage message) = 0;
  virtual const std::vector<LlmMessage>& messages() const = 0;
};

// The per-run context: tools, skills, rules and instructions of the run (the
// agent's name is held but read by no client). The agent's run context is
// this record.
struct ReactContext {
  std::string agent_name;
  std::vector<LlmTool> tools;
  std::vector<Skill> skills;
  std::vector<Rule> rules;
  std::vector<Instruction> instructions;
  bool operator==(const ReactContext&) const = default;
};

// A plain session over a message list (tests, simple callers).
class MessageList : public ReactSession {
 public:
  MessageList() = default;
  explicit MessageList(std::vector<LlmMessage> messages) : messages_(std::move(messages)) {}
  void push(LlmMessage message) override { messages_.push_back(std::move(message)); }
  const std::vector<LlmMessage>& messages() const override { return messages_; }

 private:
  std::vector<LlmMessage> messages_;
};

// ---- the LLM layer's error -----------------------------------------------------

class LlmError {
 public:
  enum class Kind { Http, Parse, Timeout, ApiKeyMissing, RateLimited, Other };

  static LlmError Http(std::string text) { return {Kind::Http, std::move(text)}; }
  static LlmError Parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static LlmError Timeout() { return {Kind::Timeout, {}}; }
  static LlmError ApiKeyMissing() { return {Kind::ApiKeyMissing, {}}; }
  static LlmError RateLimited() { return {Kind::RateLimited, {}}; }
  static LlmError Other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for the cases without one).
  const std::string& text() const { return text_; }

  // "HTTP error: {}", "Parse error: {}", "Request timed out", "API key is missing",
  // "Rate limited", "LLM error: {}".
  std::string display() const;
  // Http("...") / Timeout / ...: the case name and the quoted payload.
  std::string debug() const;

  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// ---- JSON forms ------------------------------------------------------------------
// Reading errors carry " at line L column C" when read from text.

using JsonError = core::json::Error;

core::Result<std::vector<LlmMessage>, JsonError> read_messages(std::string_view text);
core::Result<std::vector<LlmMessage>, JsonError> read_messages_value(const Value& value);
// From the positioned tree of a larger text (core/json_tree.hpp).
core::Result<std::vector<LlmMessage>, JsonError> read_messages_tree(const core::json::Node& tree);
core::Result<LlmMessage, JsonError> read_message_value(const Value& value);

core::Result<ContentPart, JsonError> read_part(std::string_view text);
core::Result<std::vector<ContentPart>, JsonError> read_parts(std::string_view text);
core::Result<ContentPart, JsonError> read_part_value(const Value& value);
core::Result<std::vector<ContentPart>, JsonError> read_parts_value(const Value& value);

// Writers: records in declaration order.
core::json::Record message_to_record(const LlmMessage& message);
core::json::Record messages_to_record(const std::vector<LlmMessage>& messages);
core::json::Record content_to_record(const Content& content);
core::json::Record part_to_record(const ContentPart& part);
// The same as JSON values (objects ordered by key).
Value message_to_json(const LlmMessage& message);
Value part_to_json(const ContentPart& part);
Value content_to_json(const Content& content);

}  // namespace react::llm::types
