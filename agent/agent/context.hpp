// The agent's conversation session and the per-run context record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "react/llm/types.hpp"

namespace agent::agent::context {

using react::llm::types::LlmMessage;

// The run context handed to every LLM call: agent name, tools, skills, rules
// and instructions.
using AgentReactContext = react::llm::types::ReactContext;

struct SessionMetadata {
  std::uint64_t created_at = 0;  // whole Unix seconds
  std::uint64_t updated_at = 0;
  std::size_t message_count = 0;
  bool operator==(const SessionMetadata&) const = default;
};

// Whole seconds since the Unix epoch (0 for a clock before it).
std::uint64_t unix_now();

class AgentSession : public react::llm::types::ReactSession {
 public:
  AgentSession();

  // Appends and stamps.
  void push(LlmMessage message) override;
  const std::vector<LlmMessage>& messages() const override { return messages_; }

  // Moves the whole list out; stamps.
  std::vector<LlmMessage> take_messages();
  // Replaces the list; stamps.
  void restore_messages(std::vector<LlmMessage> messages);
  core::json::Value session_context() const { return context; }
  // Folds all but the last 12 messages into one system message.
  void compact();

  // The session file text (pretty JSON, no final newline).
  std::string to_file_text() const;
  // Reads a session file text; errors carry " at line L column C".
  static core::Result<AgentSession, core::json::Error> from_file_text(std::string_view text);

  core::json::Value context;  // free-form; replaced by callers without stamping
  SessionMetadata metadata;

 private:
  void stamp();
  std::vector<LlmMessage> messages_;
};

inline constexpr std::size_t kCompactKeep = 12;
inline constexpr std::size_t kCompactSummaryChars = 4000;

}  // namespace agent::agent::context

namespace agent::session {

// A snapshot of an agent's session, as handed to Python.
struct AgentState {
  std::string agent_id;
  std::vector<react::llm::types::LlmMessage> message_log;
  core::json::Value context;
  ::agent::agent::context::SessionMetadata metadata;

  // JSON value, members ordered by key.
  core::json::Value to_json() const;
};

}  // namespace agent::session
