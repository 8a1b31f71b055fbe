/*
 * Turns chat messages, content parts and binary attachments into JSON and back, and words the LLM
 * errors for display and debugging. Text is parsed into a node tree and a plain value is converted
 * to one, so the same node readers serve both; each reader checks shape, member names and required
 * members, and passes the first failure up as a `JsonError`. The exception is content, where a
 * failed attempt at parts leads to a general error or to a plain-text fallback. Writers are
 * templates over the JSON type, so `Value` and `Record` output share one layout, which is the
 * layout the readers accept.
 */
#include "react/llm/types.hpp"

#include <fmt/format.h>

#include "core/json_tree.hpp"
#include "core/utf8.hpp"

namespace react::llm::types {

namespace jt = core::json;
using jt::Node;
using Unit = core::Unit;
template <class T>
using R = core::Result<T, JsonError>;

// ---- errors ------------------------------------------------------------------

std::string LlmError::display() const {
  // Only the kinds that print a detail use `text_`: a Parse error holding "bad token" gives "Parse
  // error: bad token", while Timeout, ApiKeyMissing and RateLimited give fixed wording and drop
  // whatever text is stored.
  switch (kind_) {
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::Parse: return "Parse error: " + text_;
    case Kind::Timeout: return "Request timed out";
    case Kind::ApiKeyMissing: return "API key is missing";
    case Kind::RateLimited: return "Rate limited";
    case Kind::Other: return "LLM error: " + text_;
  }
  // Reached only if `kind_` holds a value outside the listed cases; the result is then an empty
  // string.
  return {};
}

// The constructor-like form for logs: the kind's name with its text quoted in parentheses, or the
// bare name for kinds whose text is not shown. Quoting keeps the end of the text distinguishable
// from the closing parenthesis.
std::string LlmError::debug() const {
  switch (kind_) {
    case Kind::Http: return "Http(" + core::utf8::debug_quote(text_) + ")";
    case Kind::Parse: return "Parse(" + core::utf8::debug_quote(text_) + ")";
    case Kind::Timeout: return "Timeout";
    case Kind::ApiKeyMissing: return "ApiKeyMissing";
    case Kind::RateLimited: return "RateLimited";
    case Kind::Other: return "Other(" + core::utf8::debug_quote(text_) + ")";
  }
  return {};
}

// Indexes by the variant's active alternative, so this table must keep the order in which `v`
// declares its cases. The names are also the JSON keys: `message_to` writes them and
// `read_message_node` compares against the same spellings, so a rename has to be made in both
// places.
std::string_view LlmMessage::case_name() const {
  static constexpr std::string_view names[] = {"System", "User", "Assistant", "AssistantToolCall", "ToolResult"};
  return names[v.index()];
}

// The parameters are a JSON Schema object with one required string property, `name`. In the nested
// braces a list of key and value pairs becomes an object, whereas `required` needs the explicit
// `Value::array` to be sure of being an array.
LlmTool load_skill_tool() {
  return LlmTool{
      "load_skill",
      "Load skill instructions by name. Returns the skill's instructions which you should use to answer the "
      "user's question.",
      Value{{"properties", {{"name", {{"description", "Name of the skill to load"}, {"type", "string"}}}}},
            {"required", Value::array({"name"})},
            {"type", "object"}},
  };
}

// ---- readers -----------------------------------------------------------------

namespace {

// A source is an object with exactly one member whose key selects the case, such as `{"url":
// "..."}`. A bare string is refused with its own message, whatever it says, because both cases
// carry data. An unknown key is reported at the position after the key, before its value is looked
// at.
R<BinarySource> read_source(const Node& n) {
  if (n.kind == Node::Kind::String) {
    return core::Err{jt::error_at("invalid type: unit variant, expected newtype variant", n.end)};
  }
  if (!n.is_object()) return core::Err{jt::invalid_type(n, "string or map")};
  if (n.members.size() != 1) return core::Err{jt::invalid_value(n, "map with a single key")};
  const auto& [key, value] = n.members[0];
  if (key != "url" && key != "base64") {
    return core::Err{jt::error_at(fmt::format("unknown variant `{}`, expected `url` or `base64`", key),
                                  n.key_end(0))};
  }
  auto s = jt::as_string(value);
  if (!s.ok()) return core::Err{std::move(s).error()};
  if (key == "url") return BinarySource::url(std::move(s).value());
  return BinarySource::base64(std::move(s).value());
}

R<Binary> read_binary(const Node& n) {
  if (!n.is_object()) return core::Err{jt::invalid_type(n, "struct Binary")};
  // Filled in as members arrive, in whatever order the text has them; it is returned only after
  // both required members are known to have occurred.
  Binary b;
  std::optional<BinarySource> source;
  jt::RecordWalk walk(n, {"content_type", "source", "name"});
  auto r = walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    if (idx == 0) {
      auto s = jt::as_string(v);
      if (!s.ok()) return core::Err{std::move(s).error()};
      b.content_type = std::move(s).value();
    } else if (idx == 1) {
      auto s = read_source(v);
      if (!s.ok()) return core::Err{std::move(s).error()};
      // The optional stays empty until this member is read; the `seen(1)` check below is what
      // makes dereferencing it valid.
      source = std::move(s).value();
    } else if (!v.is_null()) {
      auto s = jt::as_string(v);
      if (!s.ok()) return core::Err{std::move(s).error()};
      // `name` may be absent or null, and both leave it unset; any other value must be a string.
      b.name = std::move(s).value();
    }
    return Unit{};
  });
  if (!r.ok()) return core::Err{std::move(r).error()};
  // Required members are checked in declaration order, so an empty object reports `content_type`
  // and not `source`.
  if (!walk.seen(0)) return core::Err{walk.missing(0)};
  if (!walk.seen(1)) return core::Err{walk.missing(1)};
  b.source = std::move(*source);
  return b;
}

// The case is named by a `type` member lying beside the data, so it can stand anywhere in the
// object. A first pass finds it and a second reads the members that case needs. A repeated `type`
// fails in the first pass, before either its value or the other members are examined.
R<ContentPart> read_part_node(const Node& n) {
  if (!n.is_object()) return core::Err{jt::invalid_type(n, "internally tagged enum ContentPart")};
  const Node* tag = nullptr;
  for (std::size_t m = 0; m < n.members.size(); ++m) {
    if (n.members[m].first != "type") continue;
    if (tag != nullptr) {
      return core::Err{jt::error_at("duplicate field `type`", n.key_end(m))};
    }
    tag = &n.members[m].second;
  }
  if (tag == nullptr) return core::Err{jt::error_at("missing field `type`", n.end)};
  if (!tag->is_string()) return core::Err{jt::invalid_type(*tag, "variant identifier")};
  if (tag->s == "text") {
    std::string text;
    jt::RecordWalk walk(n, {"text", "type"});
    auto r = walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
      // Index 1 is `type`, already handled by the first pass, so its value is skipped here.
      if (idx != 0) return Unit{};
      auto s = jt::as_string(v);
      if (!s.ok()) return core::Err{std::move(s).error()};
      text = std::move(s).value();
      return Unit{};
    });
    if (!r.ok()) return core::Err{std::move(r).error()};
    if (!walk.seen(0)) return core::Err{walk.missing(0)};
    return ContentPart::text(std::move(text));
  }
  if (tag->s == "binary") {
    std::optional<Binary> binary;
    jt::RecordWalk walk(n, {"binary", "type"});
    auto r = walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
      if (idx != 0) return Unit{};
      auto b = read_binary(v);
      if (!b.ok()) return core::Err{std::move(b).error()};
      binary = std::move(b).value();
      return Unit{};
    });
    if (!r.ok()) return core::Err{std::move(r).error()};
    if (!walk.seen(0)) return core::Err{walk.missing(0)};
    return ContentPart::binary(std::move(*binary));
  }
  return core::Err{jt::error_at(fmt::format("unknown variant `{}`, expected `text` or `binary`", tag->s), tag->end)};
}

R<std::vector<ContentPart>> read_parts_node(const Node& n) { return jt::as_list<ContentPart>(n, read_part_node); }

// Content is untagged: a string is text, an array is a list of parts. When a part in the array is
// bad, its specific error is dropped and the general mismatch error, placed at the end of the
// whole value, is returned instead.
R<Content> read_content(const Node& n) {
  if (n.is_string()) return Content(n.s);
  if (n.is_array()) {
    auto parts = read_parts_node(n);
    if (parts.ok()) return Content(std::move(parts).value());
  }
  return core::Err{jt::error_at("data did not match any variant of untagged enum Content", n.end)};
}

// Reads the string members of a case record in declaration order.
R<Unit> read_strings(const Node& n, std::string_view expecting, std::initializer_list<std::string_view> names,
                     std::vector<std::string*> out) {
  if (!n.is_object()) return core::Err{jt::invalid_type(n, expecting)};
  jt::RecordWalk walk(n, names);
  auto r = walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
    auto s = jt::as_string(v);
    if (!s.ok()) return core::Err{std::move(s).error()};
    *out[idx] = std::move(s).value();
    return Unit{};
  });
  if (!r.ok()) return r;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (!walk.seen(k)) return core::Err{walk.missing(k)};
  }
  return Unit{};
}

// A message is an object with one member: the key names the case and the value is that case's
// record, for example `{"User": {"content": "hi"}}`. A bare string fails either way, but a known
// case name gets a different message from an unknown one, since it lacks only its body.
R<LlmMessage> read_message_node(const Node& n) {
  static const std::vector<std::string_view> kCases = {"System", "User", "Assistant", "AssistantToolCall",
                                                       "ToolResult"};
  if (!n.is_object()) {
    if (n.is_string()) {
      bool known = false;
      for (auto c : kCases) known = known || c == n.s;
      if (known) return core::Err{jt::error_at("invalid type: unit variant, expected struct variant", n.end)};
      return core::Err{jt::error_at(
          fmt::format("unknown variant `{}`, expected one of `System`, `User`, `Assistant`, "
                      "`AssistantToolCall`, `ToolResult`",
                      n.s),
          n.end)};
    }
    return core::Err{jt::invalid_type(n, "string or map")};
  }
  if (n.members.empty()) return core::Err{jt::invalid_value(n, "map with a single key")};
  if (n.members.size() > 1) {
    if (n.key_end(1).line == 0) return core::Err{jt::invalid_value(n, "map with a single key")};
    return core::Err{jt::error_at("expected value", n.key_end(1))};
  }
  const auto& [name, body] = n.members[0];
  // Used only in the message for a body that is not an object.
  std::string expecting = "struct variant LlmMessage::" + name;
  if (name == "System" || name == "Assistant") {
    std::string content;
    auto r = read_strings(body, expecting, {"content"}, {&content});
    if (!r.ok()) return core::Err{std::move(r).error()};
    return name == "System" ? LlmMessage::system(std::move(content)) : LlmMessage::assistant(std::move(content));
  }
  if (name == "ToolResult") {
    std::string id, content;
    auto r = read_strings(body, expecting, {"tool_call_id", "content"}, {&id, &content});
    if (!r.ok()) return core::Err{std::move(r).error()};
    return LlmMessage::tool_result(std::move(id), std::move(content));
  }
  if (name == "User") {
    if (!body.is_object()) return core::Err{jt::invalid_type(body, expecting)};
    std::optional<Content> content;
    jt::RecordWalk walk(body, {"content"});
    auto r = walk.walk([&](std::size_t, const Node& v) -> R<Unit> {
      auto c = read_content(v);
      if (!c.ok()) return core::Err{std::move(c).error()};
      content = std::move(c).value();
      return Unit{};
    });
    if (!r.ok()) return core::Err{std::move(r).error()};
    if (!walk.seen(0)) return core::Err{walk.missing(0)};
    return LlmMessage::user(std::move(*content));
  }
  if (name == "AssistantToolCall") {
    if (!body.is_object()) return core::Err{jt::invalid_type(body, expecting)};
    std::string id, tool;
    Value args;
    jt::RecordWalk walk(body, {"tool_call_id", "name", "args"});
    auto r = walk.walk([&](std::size_t idx, const Node& v) -> R<Unit> {
      if (idx == 2) {
        // Arguments may be any JSON value, null included; only their presence is checked, by the
        // loop below.
        args = jt::to_value(v);
        return Unit{};
      }
      auto s = jt::as_string(v);
      if (!s.ok()) return core::Err{std::move(s).error()};
      (idx == 0 ? id : tool) = std::move(s).value();
      return Unit{};
    });
    if (!r.ok()) return core::Err{std::move(r).error()};
    for (std::size_t k = 0; k < 3; ++k) {
      if (!walk.seen(k)) return core::Err{walk.missing(k)};
    }
    return LlmMessage::assistant_tool_call(std::move(id), std::move(tool), std::move(args));
  }
  return core::Err{jt::error_at(fmt::format("unknown variant `{}`, expected one of `System`, `User`, `Assistant`, "
                                            "`AssistantToolCall`, `ToolResult`",
                                            name),
                                n.key_end(0))};
}

R<std::vector<LlmMessage>> read_messages_node(const Node& n) { return jt::as_list<LlmMessage>(n, read_message_node); }

// The tree is local and is destroyed on return, so `read` must return data that owns its contents
// and keeps no reference to nodes.
template <class T, class F>
R<T> from_text(std::string_view text, F&& read) {
  auto tree = jt::parse_tree(text);
  if (!tree.ok()) return core::Err{std::move(tree).error()};
  return read(tree.value());
}

}  // namespace

R<std::vector<LlmMessage>> read_messages(std::string_view text) {
  return from_text<std::vector<LlmMessage>>(text, read_messages_node);
}
R<std::vector<LlmMessage>> read_messages_value(const Value& value) { return read_messages_node(jt::from_value(value)); }
R<std::vector<LlmMessage>> read_messages_tree(const Node& tree) { return read_messages_node(tree); }
R<LlmMessage> read_message_value(const Value& value) { return read_message_node(jt::from_value(value)); }
R<ContentPart> read_part(std::string_view text) { return from_text<ContentPart>(text, read_part_node); }
R<std::vector<ContentPart>> read_parts(std::string_view text) {
  return from_text<std::vector<ContentPart>>(text, read_parts_node);
}
R<ContentPart> read_part_value(const Value& value) { return read_part_node(jt::from_value(value)); }
R<std::vector<ContentPart>> read_parts_value(const Value& value) { return read_parts_node(jt::from_value(value)); }

// Never fails: it tries a list of parts, then a single part, then falls back to the text exactly
// as given. So `{"type":"text","text":"hi"}` becomes a list of one part, while `hello`, which is
// not JSON, stays text. JSON that matches neither form is also kept unparsed.
Content Content::from(std::string_view text) {
  auto tree = jt::parse_tree(text);
  if (tree.ok()) {
    if (auto parts = read_parts_node(tree.value()); parts.ok()) return Content(std::move(parts).value());
    if (auto part = read_part_node(tree.value()); part.ok()) {
      std::vector<ContentPart> one;
      one.push_back(std::move(part).value());
      return Content(std::move(one));
    }
  }
  return Content(std::string(text));
}

// ---- writers -------------------------------------------------------------------

namespace {

template <class J>
J source_to(const BinarySource& s) {
  J out = J::object();
  // Writes exactly one key, as `read_source` demands.
  if (auto* u = std::get_if<BinarySource::Url>(&s.v)) out["url"] = u->url;
  else out["base64"] = std::get<BinarySource::Base64>(s.v).data;
  return out;
}

template <class J>
J part_to(const ContentPart& p) {
  J out = J::object();
  if (auto* t = std::get_if<ContentPart::Text>(&p.v)) {
    out["type"] = "text";
    out["text"] = t->text;
    return out;
  }
  const Binary& b = std::get<ContentPart::Binary>(p.v).binary;
  J bin = J::object();
  bin["content_type"] = b.content_type;
  bin["source"] = source_to<J>(b.source);
  // An unset name is left out rather than written as null; the reader takes both as unset.
  if (b.name) bin["name"] = *b.name;
  out["type"] = "binary";
  out["binary"] = std::move(bin);
  return out;
}

template <class J>
J content_to(const Content& c) {
  if (c.is_text()) return J(c.text());
  J arr = J::array();
  for (const auto& p : c.parts()) arr.push_back(part_to<J>(p));
  return arr;
}

template <class J>
J message_to(const LlmMessage& m) {
  J body = J::object();
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LlmMessage::System> || std::is_same_v<T, LlmMessage::Assistant>) {
          body["content"] = c.content;
        } else if constexpr (std::is_same_v<T, LlmMessage::User>) {
          body["content"] = content_to<J>(c.content);
        } else if constexpr (std::is_same_v<T, LlmMessage::AssistantToolCall>) {
          body["tool_call_id"] = c.tool_call_id;
          body["name"] = c.name;
          // With `Value` output the arguments already have the right type and are assigned
          // directly; for `Record` they are converted first.
          if constexpr (std::is_same_v<J, Value>) {
            body["args"] = c.args;
          } else {
            body["args"] = J(c.args);
          }
        } else {
          body["tool_call_id"] = c.tool_call_id;
          body["content"] = c.content;
        }
      },
      m.v);
  // The body is wrapped under its case name, giving the single-key object that `read_message_node`
  // requires.
  J out = J::object();
  out[std::string(m.case_name())] = std::move(body);
  return out;
}

}  // namespace

core::json::Record message_to_record(const LlmMessage& message) { return message_to<core::json::Record>(message); }
core::json::Record messages_to_record(const std::vector<LlmMessage>& messages) {
  core::json::Record arr = core::json::Record::array();
  for (const auto& m : messages) arr.push_back(message_to<core::json::Record>(m));
  return arr;
}
core::json::Record content_to_record(const Content& content) { return content_to<core::json::Record>(content); }
core::json::Record part_to_record(const ContentPart& part) { return part_to<core::json::Record>(part); }
Value message_to_json(const LlmMessage& message) { return message_to<Value>(message); }
Value part_to_json(const ContentPart& part) { return part_to<Value>(part); }
Value content_to_json(const Content& content) { return content_to<Value>(content); }

}  // namespace react::llm::types
