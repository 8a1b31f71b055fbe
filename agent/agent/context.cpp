/*
 * Keeps a conversation as a message list, a free-form context value and metadata, and converts it
 * to and from the session file. Changes to the list go through push, take, restore or compact, and
 * a completed change ends in stamp(), which brings the metadata into line with the list.
 * Compaction shortens a long list by folding its older part into one system message and also
 * records that summary in the context. Loading fills the fields directly without stamping, so the
 * stored times survive a round trip. A separate snapshot type renders similar data as a JSON
 * value.
 */
#include "agent/agent/context.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "core/json_tree.hpp"

namespace agent::agent::context {

using core::json::Error;
using core::json::Record;
using core::json::Value;
namespace types = react::llm::types;

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Without the test, a clock one second before the epoch would convert from -1 to the largest
  // 64-bit value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

AgentSession::AgentSession() : context(nullptr) {
  metadata.created_at = unix_now();
  metadata.updated_at = unix_now();
  metadata.message_count = 0;
}

// The count is taken from the list as it stands, so messages_ must be changed before this is
// called.
void AgentSession::stamp() {
  metadata.updated_at = unix_now();
  metadata.message_count = messages_.size();
}

void AgentSession::push(LlmMessage message) {
  messages_.push_back(std::move(message));
  stamp();
}

std::vector<LlmMessage> AgentSession::take_messages() {
  std::vector<LlmMessage> out = std::move(messages_);
  // Makes the list empty explicitly after the move, so that stamp() records a count of 0.
  messages_.clear();
  stamp();
  return out;
}

void AgentSession::restore_messages(std::vector<LlmMessage> messages) {
  messages_ = std::move(messages);
  stamp();
}

namespace {

// Reduces one message to the text used for a summary. Tool calls are rendered as name and
// arguments, and a kind not handled here gives an empty string.
std::string summary_line(const LlmMessage& m) {
  if (auto* s = m.get_if<LlmMessage::System>()) return s->content;
  if (auto* u = m.get_if<LlmMessage::User>()) {
    if (u->content.is_text()) return u->content.text();
    std::string out;
    bool first = true;
    for (const auto& p : u->content.parts()) {
      if (auto* t = std::get_if<types::ContentPart::Text>(&p.v)) {
        // first tracks text parts rather than all parts, so a skipped part adds no space: a
        // non-text part followed by "a" and "b" gives "a b".
        if (!first) out += ' ';
        out += t->text;
        first = false;
      }
    }
    return out;
  }
  if (auto* a = m.get_if<LlmMessage::Assistant>()) return a->content;
  if (auto* c = m.get_if<LlmMessage::AssistantToolCall>()) {
    return fmt::format("Tool call {}: {}", c->name, core::json::to_string(c->args));
  }
  if (auto* r = m.get_if<LlmMessage::ToolResult>()) return r->content;
  return {};
}

}  // namespace

// With 20 messages, older is 8: messages 0 to 7 become one summary and the last 12 follow it,
// making 13. As 13 is still above the limit, a further call folds that summary message into a new
// one. With 12 or fewer nothing changes, not even the stamp.
void AgentSession::compact() {
  if (messages_.size() <= kCompactKeep) return;
  const std::size_t older = messages_.size() - kCompactKeep;

  std::string joined;
  for (std::size_t i = 0; i < older; ++i) {
    if (i > 0) joined += '\n';
    joined += summary_line(messages_[i]);
  }
  // joined is empty only when a single message is folded and it has no text; two empty messages
  // still leave a newline. The length limit applies to the joined text, not to the fixed sentence
  // before it.
  std::string summary = joined.empty()
                            ? std::string("Prior conversation history has been compacted.")
                            : "Prior conversation history has been compacted. Summary: " +
                                  text::take_chars(joined, kCompactSummaryChars);

  std::vector<LlmMessage> kept;
  kept.reserve(kCompactKeep + 1);
  kept.push_back(LlmMessage::system(summary));
  for (std::size_t i = older; i < messages_.size(); ++i) kept.push_back(std::move(messages_[i]));
  messages_ = std::move(kept);

  // An object keeps its other members and has any earlier summary replaced.
  if (context.is_object()) {
    context["compacted_summary"] = summary;
  } else if (context.is_null()) {
    context = Value::object({{"compacted_summary", summary}});
  } else {
    // Any other kind of value is kept under its own key: [1, 2] becomes an object whose
    // previous_context is [1, 2]. It is moved out first because the next line overwrites context.
    Value previous = std::move(context);
    context = Value::object();
    context["compacted_summary"] = summary;
    context["previous_context"] = std::move(previous);
  }
  stamp();
}

// ---- the session file ---------------------------------------------------------

std::string AgentSession::to_file_text() const {
  Record root = Record::object();
  root["messages"] = types::messages_to_record(messages_);
  // the context keeps its members ordered by key
  root["context"] = Record(context);
  Record meta = Record::object();
  meta["created_at"] = metadata.created_at;
  meta["updated_at"] = metadata.updated_at;
  meta["message_count"] = metadata.message_count;
  root["metadata"] = std::move(meta);
  return core::json::to_string_pretty(root);
}

namespace {

// Reads the metadata object; all three keys are mandatory, and a value that is not a fitting
// unsigned number fails the whole read.
core::Result<SessionMetadata, Error> read_metadata(const core::json::Node& n) {
  namespace json = core::json;
  if (!n.is_object()) return core::Err{json::invalid_type(n, "struct SessionMetadata")};
  SessionMetadata md;
  json::RecordWalk walk(n, {"created_at", "updated_at", "message_count"});
  // idx is the key's position in the list given to the walk, so that list and the branches below
  // must stay in the same order.
  TVKO_TRY(walk.walk([&](std::size_t idx, const json::Node& v) -> core::Result<core::Unit, Error> {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto x = TVKO_TRY(json::as_unsigned(v, kMax, idx == 2 ? "usize" : "u64"));
    if (idx == 0) md.created_at = x;
    else if (idx == 1) md.updated_at = x;
    else md.message_count = static_cast<std::size_t>(x);
    return core::Unit{};
  }));
  TVKO_TRY(walk.require({0, 1, 2}));
  return md;
}

}  // namespace

core::Result<AgentSession, Error> AgentSession::from_file_text(std::string_view text) {
  namespace json = core::json;
  const json::Node root = TVKO_TRY(json::parse_tree(text));
  if (!root.is_object()) return core::Err{json::invalid_type(root, "struct AgentSession")};

  // The constructor sets current times here, but metadata is a required key, so a successful load
  // replaces them with the stored ones.
  AgentSession out;
  json::RecordWalk walk(root, {"messages", "context", "metadata"});
  TVKO_TRY(walk.walk([&](std::size_t idx, const json::Node& v) -> core::Result<core::Unit, Error> {
    if (idx == 0) {
      out.messages_ = TVKO_TRY(types::read_messages_tree(v));
    } else if (idx == 1) {
      out.context = json::to_value(v);
    } else {
      out.metadata = TVKO_TRY(read_metadata(v));
    }
    return core::Unit{};
  }));
  // Checked after the walk, since only then is it known which keys were present.
  TVKO_TRY(walk.require({0, 1, 2}));
  return out;
}

}  // namespace agent::agent::context

namespace agent::session {

core::json::Value AgentState::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["agent_id"] = agent_id;
  core::json::Value log = core::json::Value::array();
  for (const auto& m : message_log) log.push_back(react::llm::types::message_to_json(m));
  v["message_log"] = std::move(log);
  v["context"] = context;
  // The count comes from the metadata, not from the length of message_log.
  v["metadata"] = core::json::Value::object(
      {{"created_at", metadata.created_at}, {"message_count", metadata.message_count}, {"updated_at", metadata.updated_at}});
  return v;
}

}  // namespace agent::session
