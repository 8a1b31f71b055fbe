#include "agent/agent/context.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "agent/text.hpp"

namespace agent::agent::context {

using core::json::Error;
using core::json::Record;
using core::json::Value;
namespace types = react::llm::types;

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

AgentSession::AgentSession() : context(nullptr) {
  metadata.created_at = unix_now();
  metadata.updated_at = unix_now();
  metadata.message_count = 0;
}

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
  messages_.clear();
  stamp();
  return out;
}

void AgentSession::restore_messages(std::vector<LlmMessage> messages) {
  messages_ = std::move(messages);
  stamp();
}

namespace {

std::string summary_line(const LlmMessage& m) {
  if (auto* s = m.get_if<LlmMessage::System>()) return s->content;
  if (auto* u = m.get_if<LlmMessage::User>()) {
    if (u->content.is_text()) return u->content.text();
    std::string out;
    bool first = true;
    for (const auto& p : u->content.parts()) {
      if (auto* t = std::get_if<types::ContentPart::Text>(&p.v)) {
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

void AgentSession::compact() {
  if (messages_.size() <= kCompactKeep) return;
  const std::size_t older = messages_.size() - kCompactKeep;

  std::string joined;
  for (std::size_t i = 0; i < older; ++i) {
    if (i > 0) joined += '\n';
    joined += summary_line(messages_[i]);
  }
  std::string summary = joined.empty()
                            ? std::string("Prior conversation history has been compacted.")
                            : "Prior conversation history has been compacted. Summary: " +
                                  text::take_chars(joined, kCompactSummaryChars);

  std::vector<LlmMessage> kept;
  kept.reserve(kCompactKeep + 1);
  kept.push_back(LlmMessage::system(summary));
  for (std::size_t i = older; i < messages_.size(); ++i) kept.push_back(std::move(messages_[i]));
  messages_ = std::move(kept);

  if (context.is_object()) {
    context["compacted_summary"] = summary;
  } else if (context.is_null()) {
    context = Value::object({{"compacted_summary", summary}});
  } else {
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
  root["context"] = Record::parse(core::json::to_string(context));
  Record meta = Record::object();
  meta["created_at"] = metadata.created_at;
  meta["updated_at"] = metadata.updated_at;
  meta["message_count"] = metadata.message_count;
  root["metadata"] = std::move(meta);
  return core::json::to_string_pretty(root);
}

namespace {

// Positions of the members of a JSON object in text already known to be valid.
struct Member {
  std::string key;
  std::size_t key_end;      // offset of the key's closing quote
  std::size_t value_begin;  // offset of the value's first byte
  std::size_t value_end;    // offset just past the value
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }
  // Offset just past the string starting at `i` (a quote).
  std::size_t skip_string(std::size_t i) const {
    ++i;
    while (i < s_.size() && s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  // Offset just past the value starting at `i`.
  std::size_t skip_value(std::size_t i) const {
    if (s_[i] == '"') return skip_string(i);
    if (s_[i] == '{' || s_[i] == '[') {
      int depth = 0;
      while (i < s_.size()) {
        char c = s_[i];
        if (c == '"') {
          i = skip_string(i);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
      return i;
    }
    while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && s_[i] != ' ' && s_[i] != '\n' &&
           s_[i] != '\r' && s_[i] != '\t')
      ++i;
    return i;
  }
  // The members of the object starting at `i`; `end` gets the offset of its '}'.
  std::vector<Member> members(std::size_t i, std::size_t& close) const {
    std::vector<Member> out;
    i = skip_ws(i + 1);
    while (i < s_.size() && s_[i] != '}') {
      Member m;
      std::size_t key_past = skip_string(i);
      auto key = core::json::parse(s_.substr(i, key_past - i));
      m.key = key.ok() && key->is_string() ? key->get<std::string>() : std::string();
      m.key_end = key_past - 1;
      i = skip_ws(key_past);
      i = skip_ws(i + 1);  // ':'
      m.value_begin = i;
      m.value_end = skip_value(i);
      out.push_back(std::move(m));
      i = skip_ws(m.value_end);
      if (i < s_.size() && s_[i] == ',') i = skip_ws(i + 1);
    }
    close = i;
    return out;
  }

  // serde-style position of the byte at `offset` (1-based line and column).
  Error at(std::string message, std::size_t offset) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < offset && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return Error{std::move(message), line, offset - line_start + 1};
  }
  // Moves an error found in the text s_[begin..] to positions in the whole text.
  Error shift(Error e, std::size_t begin) const {
    if (e.line == 0) return e;
    Error base = at("", begin);
    if (e.line == 1) {
      e.column += base.column - 1;
    }
    e.line += base.line - 1;
    return e;
  }

 private:
  std::string_view s_;
};

core::Result<std::uint64_t, Error> read_u64(const Scanner& sc, const Value& whole, const Member& m,
                                            std::string_view type_name) {
  auto r = core::json::as_u64(whole);
  if (!r.ok()) {
    auto e = std::move(r).error();
    if (type_name != "u64") {
      auto pos = e.message.rfind("expected u64");
      if (pos != std::string::npos) e.message.replace(pos, 12, "expected " + std::string(type_name));
    }
    return core::Err{sc.at(e.message, m.value_end - 1)};
  }
  return *r;
}

}  // namespace

core::Result<AgentSession, Error> AgentSession::from_file_text(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) return core::Err{std::move(parsed).error()};
  const Value& root = *parsed;
  Scanner sc(text);
  std::size_t begin = sc.skip_ws(0);
  if (!root.is_object()) {
    return core::Err{sc.at(core::json::invalid_type(root, "struct AgentSession").message, begin)};
  }

  std::size_t close = 0;
  auto members = sc.members(begin, close);
  const Member *messages = nullptr, *ctx = nullptr, *meta = nullptr;
  for (const auto& m : members) {
    const Member** slot = m.key == "messages" ? &messages : m.key == "context" ? &ctx : m.key == "metadata" ? &meta : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return core::Err{sc.at(core::json::duplicate_field(m.key).message, m.key_end)};
    *slot = &m;
    // the value is read when the member is met, as a streaming reader would
    if (slot == &messages) {
      auto list = types::read_messages(text.substr(m.value_begin, m.value_end - m.value_begin));
      if (!list.ok()) return core::Err{sc.shift(std::move(list).error(), m.value_begin)};
    } else if (slot == &meta) {
      auto v = core::json::parse(text.substr(m.value_begin, m.value_end - m.value_begin));
      if (!v->is_object()) {
        return core::Err{sc.at(core::json::invalid_type(*v, "struct SessionMetadata").message, m.value_begin)};
      }
    }
  }
  if (messages == nullptr) return core::Err{sc.at(core::json::missing_field("messages").message, close)};
  if (ctx == nullptr) return core::Err{sc.at(core::json::missing_field("context").message, close)};
  if (meta == nullptr) return core::Err{sc.at(core::json::missing_field("metadata").message, close)};

  AgentSession out;
  out.messages_ = std::move(types::read_messages(text.substr(messages->value_begin,
                                                             messages->value_end - messages->value_begin)))
                      .value();
  out.context = *core::json::parse(text.substr(ctx->value_begin, ctx->value_end - ctx->value_begin));

  std::size_t meta_close = 0;
  auto meta_members = sc.members(meta->value_begin, meta_close);
  const Member *created = nullptr, *updated = nullptr, *count = nullptr;
  SessionMetadata md;
  for (const auto& m : meta_members) {
    const Member** slot = m.key == "created_at"      ? &created
                          : m.key == "updated_at"    ? &updated
                          : m.key == "message_count" ? &count
                                                     : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return core::Err{sc.at(core::json::duplicate_field(m.key).message, m.key_end)};
    *slot = &m;
    auto v = *core::json::parse(text.substr(m.value_begin, m.value_end - m.value_begin));
    auto n = read_u64(sc, v, m, slot == &count ? "usize" : "u64");
    if (!n.ok()) return core::Err{std::move(n).error()};
    if (slot == &created) md.created_at = *n;
    else if (slot == &updated) md.updated_at = *n;
    else md.message_count = static_cast<std::size_t>(*n);
  }
  if (created == nullptr) return core::Err{sc.at(core::json::missing_field("created_at").message, meta_close)};
  if (updated == nullptr) return core::Err{sc.at(core::json::missing_field("updated_at").message, meta_close)};
  if (count == nullptr) return core::Err{sc.at(core::json::missing_field("message_count").message, meta_close)};
  out.metadata = md;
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
  v["metadata"] = core::json::Value::object(
      {{"created_at", metadata.created_at}, {"message_count", metadata.message_count}, {"updated_at", metadata.updated_at}});
  return v;
}

}  // namespace agent::session
