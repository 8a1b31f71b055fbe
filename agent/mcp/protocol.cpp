#include "agent/mcp/protocol.hpp"

#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace agent::mcp::protocol {

namespace {

using core::Err;
using core::json::invalid_type;
using core::json::missing_field;

// One field of a record: its key, an optional alias, and whether a missing
// member (or a short array) may leave it out.
struct Field {
  std::string_view key;
  std::string_view alias;
  bool has_default;
};

struct RecordShape {
  std::string_view name;         // "struct ToolDefinition"
  std::string_view array_text;   // "struct ToolDefinition with 3 elements"
};

JsonError invalid_length(std::size_t n, std::string_view expected) {
  return JsonError{fmt::format("invalid length {}, expected {}", n, expected)};
}

// The member values of a record, by field position (null pointer: absent).
template <std::size_t N>
ReadResult<std::array<const Value*, N>> collect(const Value& v, const RecordShape& shape,
                                                const std::array<Field, N>& fields) {
  std::array<const Value*, N> slots{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(fields[i].key));
      const Value* found = it != v.end() ? &*it : nullptr;
      if (!fields[i].alias.empty()) {
        auto alt = v.find(std::string(fields[i].alias));
        if (alt != v.end()) {
          if (found) return Err{core::json::duplicate_field(fields[i].key)};
          found = &*alt;
        }
      }
      slots[i] = found;
    }
    return slots;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n > N) return Err{invalid_length(n, "fewer elements in array")};
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n) {
        slots[i] = &v[i];
      } else if (!fields[i].has_default) {
        return Err{invalid_length(n, shape.array_text)};
      }
    }
    return slots;
  }
  return Err{invalid_type(v, shape.name)};
}

ReadResult<std::string> required_string(const Value* v, std::string_view key) {
  if (!v) return Err{missing_field(key)};
  if (!v->is_string()) return Err{invalid_type(*v, "a string")};
  return v->get<std::string>();
}

// Text with a default: missing gives the empty text, null is refused.
ReadResult<std::string> default_string(const Value* v) {
  if (!v) return std::string();
  if (!v->is_string()) return Err{invalid_type(*v, "a string")};
  return v->get<std::string>();
}

ReadResult<std::optional<std::string>> optional_string(const Value* v) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Err{invalid_type(*v, "a string")};
  return std::optional<std::string>(v->get<std::string>());
}

ReadResult<std::optional<bool>> optional_bool(const Value* v) {
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return Err{invalid_type(*v, "a boolean")};
  return std::optional<bool>(v->get<bool>());
}

std::optional<Value> optional_value(const Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Value value_or_null(const Value* v) { return v ? *v : Value(); }

ReadResult<std::int32_t> read_i32(const Value* v, std::string_view key) {
  if (!v) return Err{missing_field(key)};
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) {
      return Err{JsonError{fmt::format("invalid value: integer `{}`, expected i32", n)}};
    }
    return static_cast<std::int32_t>(n);
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < lo || n > hi) {
      return Err{JsonError{fmt::format("invalid value: integer `{}`, expected i32", n)}};
    }
    return static_cast<std::int32_t>(n);
  }
  return Err{invalid_type(*v, "i32")};
}

template <class T, class F>
ReadResult<std::vector<T>> read_list(const Value& v, F read_one) {
  if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto r = read_one(element);
    if (!r.ok()) return Err{std::move(r).error()};
    out.push_back(std::move(r).value());
  }
  return out;
}

// 1-based line and column of the byte after `end` characters of `text`.
JsonError with_position(JsonError e, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    char c = text[end - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --end;
  }
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  e.line = line;
  e.column = column;
  return e;
}


// The first record field given twice in the reply object or in its "error"
// object, if any (a parsed value keeps only one of them). `text` is valid JSON.
std::optional<std::string_view> duplicate_field_in(std::string_view text) {
  static constexpr std::string_view kReplyFields[] = {"jsonrpc", "id", "result", "error"};
  static constexpr std::string_view kErrorFields[] = {"code", "message", "data"};
  struct Frame {
    bool object;
    std::span<const std::string_view> fields;  // empty: keys not checked
    bool expect_key = true;
    std::string last_key;
    std::vector<std::string_view> seen;
  };
  std::vector<Frame> stack;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      std::string_view token = text.substr(i, end - i + 1);
      i = end;
      if (stack.empty() || !stack.back().object || !stack.back().expect_key) continue;
      Frame& f = stack.back();
      f.expect_key = false;
      if (f.fields.empty()) continue;
      auto key = core::json::parse(token);
      if (!key.ok() || !key.value().is_string()) continue;
      f.last_key = key.value().get<std::string>();
      for (std::string_view field : f.fields) {
        if (field != f.last_key) continue;
        for (std::string_view s : f.seen) {
          if (s == field) return field;
        }
        f.seen.push_back(field);
      }
      continue;
    }
    if (c == '{' || c == '[') {
      std::span<const std::string_view> fields;
      if (stack.empty() && c == '{') fields = kReplyFields;
      if (stack.size() == 1 && stack.back().object && stack.back().last_key == "error" && c == '{') {
        fields = kErrorFields;
      }
      stack.push_back(Frame{c == '{', fields});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      if (!stack.empty() && stack.back().object) stack.back().expect_key = true;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Moves `i` past the string that starts at text[i] (a '"'); false if it does not end.
bool skip_string(std::string_view text, std::size_t& i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Moves `i` past the value that starts at text[i], counting brackets only.
bool skip_value(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return false;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return true;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      if (!skip_string(text, i)) return false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) {
        ++i;
        return true;
      }
    }
    ++i;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  auto skip_spaces = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip_spaces();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skip_spaces();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t key_start = i;
    if (!skip_string(text, i)) return std::nullopt;
    const std::string_view token = text.substr(key_start, i - key_start);
    bool match = token.substr(1, token.size() - 2) == key;
    if (!match && token.find('\\') != std::string_view::npos) {
      auto decoded = core::json::parse(token);
      match = decoded.ok() && decoded.value().is_string() && decoded.value().get<std::string>() == key;
    }
    skip_spaces();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_spaces();
    const std::size_t value_start = i;
    if (!skip_value(text, i)) return std::nullopt;
    if (match) return text.substr(value_start, i - value_start);
    skip_spaces();
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
}

std::string default_jsonrpc() { return "2.0"; }

std::string JsonRpcRequest::to_line() const {
  core::json::Record r;
  r["jsonrpc"] = jsonrpc;
  r["id"] = id;
  r["method"] = method;
  if (params) r["params"] = *params;
  return core::json::to_string(r);
}

Value JsonRpcRequest::to_value() const {
  Value v = Value::object();
  v["jsonrpc"] = jsonrpc;
  v["id"] = id;
  v["method"] = method;
  if (params) v["params"] = *params;
  return v;
}

Value ServerCapabilities::to_value() const {
  return Value{{"tools", tools}, {"resources", resources}, {"prompts", prompts}};
}

Value ToolDefinition::to_value() const {
  return Value{{"name", name}, {"description", description}, {"input_schema", input_schema}};
}

Value McpResource::to_value() const {
  Value v{{"uri", uri}, {"name", name}, {"description", description}};
  if (mime_type) v["mime_type"] = *mime_type;
  return v;
}

Value McpPromptArgument::to_value() const {
  Value v{{"name", name}, {"description", description}};
  if (required) v["required"] = *required;
  return v;
}

Value McpPrompt::to_value() const {
  Value v{{"name", name}, {"description", description}};
  if (arguments) {
    Value list = Value::array();
    for (const auto& a : *arguments) list.push_back(a.to_value());
    v["arguments"] = std::move(list);
  }
  return v;
}

Value ResourceContents::to_value() const {
  return Value{{"uri", uri},
               {"mime_type", mime_type ? Value(*mime_type) : Value()},
               {"text", text ? Value(*text) : Value()}};
}

Value ReadResourceResult::to_value() const {
  Value list = Value::array();
  for (const auto& c : contents) list.push_back(c.to_value());
  return Value{{"contents", std::move(list)}};
}

ReadResult<JsonRpcResponse> read_response_value(const Value& v) {
  static constexpr RecordShape shape{"struct JsonRpcResponse", ""};
  static constexpr std::array<Field, 4> fields{{
      {"jsonrpc", "", true}, {"id", "", true}, {"result", "", true}, {"error", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  JsonRpcResponse r;
  if (slots[0]) {
    if (!slots[0]->is_string()) return Err{invalid_type(*slots[0], "a string")};
    r.jsonrpc = slots[0]->get<std::string>();
  }
  r.id = value_or_null(slots[1]);
  r.result = optional_value(slots[2]);
  if (slots[3] && !slots[3]->is_null()) r.error = TVKO_TRY(read_error(*slots[3]));
  return r;
}

ReadResult<JsonRpcResponse> read_response(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) return Err{std::move(parsed).error()};
  auto r = read_response_value(parsed.value());
  if (!r.ok()) return Err{with_position(std::move(r).error(), text)};
  if (parsed.value().is_object()) {
    if (auto field = duplicate_field_in(text)) return Err{with_position(core::json::duplicate_field(*field), text)};
  }
  return r;
}

ReadResult<JsonRpcError> read_error(const Value& v) {
  static constexpr RecordShape shape{"struct JsonRpcError", "struct JsonRpcError with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"code", "", false}, {"message", "", false}, {"data", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  JsonRpcError e;
  e.code = TVKO_TRY(read_i32(slots[0], "code"));
  e.message = TVKO_TRY(required_string(slots[1], "message"));
  e.data = optional_value(slots[2]);
  return e;
}

ReadResult<ServerCapabilities> read_capabilities(const Value& v) {
  static constexpr RecordShape shape{"struct ServerCapabilities", ""};
  static constexpr std::array<Field, 3> fields{{
      {"tools", "", true}, {"resources", "", true}, {"prompts", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  return ServerCapabilities{value_or_null(slots[0]), value_or_null(slots[1]), value_or_null(slots[2])};
}

ReadResult<ToolDefinition> read_tool(const Value& v) {
  static constexpr RecordShape shape{"struct ToolDefinition", "struct ToolDefinition with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"name", "", false}, {"description", "", true}, {"input_schema", "inputSchema", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  ToolDefinition t;
  t.name = TVKO_TRY(required_string(slots[0], "name"));
  t.description = TVKO_TRY(default_string(slots[1]));
  t.input_schema = value_or_null(slots[2]);
  return t;
}

ReadResult<McpResource> read_resource(const Value& v) {
  static constexpr RecordShape shape{"struct McpResource", "struct McpResource with 4 elements"};
  static constexpr std::array<Field, 4> fields{{
      {"uri", "", false}, {"name", "", false}, {"description", "", true}, {"mime_type", "mimeType", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  McpResource r;
  r.uri = TVKO_TRY(required_string(slots[0], "uri"));
  r.name = TVKO_TRY(required_string(slots[1], "name"));
  r.description = TVKO_TRY(default_string(slots[2]));
  r.mime_type = TVKO_TRY(optional_string(slots[3]));
  return r;
}

ReadResult<McpPromptArgument> read_prompt_argument(const Value& v) {
  static constexpr RecordShape shape{"struct McpPromptArgument",
                                     "struct McpPromptArgument with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"name", "", false}, {"description", "", true}, {"required", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  McpPromptArgument a;
  a.name = TVKO_TRY(required_string(slots[0], "name"));
  a.description = TVKO_TRY(default_string(slots[1]));
  a.required = TVKO_TRY(optional_bool(slots[2]));
  return a;
}

ReadResult<McpPrompt> read_prompt(const Value& v) {
  static constexpr RecordShape shape{"struct McpPrompt", "struct McpPrompt with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"name", "", false}, {"description", "", true}, {"arguments", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  McpPrompt p;
  p.name = TVKO_TRY(required_string(slots[0], "name"));
  p.description = TVKO_TRY(default_string(slots[1]));
  if (slots[2] && !slots[2]->is_null()) {
    p.arguments = TVKO_TRY(read_list<McpPromptArgument>(*slots[2], read_prompt_argument));
  }
  return p;
}

ReadResult<ResourceContents> read_resource_contents(const Value& v) {
  static constexpr RecordShape shape{"struct ResourceContents", "struct ResourceContents with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"uri", "", false}, {"mime_type", "mimeType", true}, {"text", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  ResourceContents c;
  c.uri = TVKO_TRY(required_string(slots[0], "uri"));
  c.mime_type = TVKO_TRY(optional_string(slots[1]));
  c.text = TVKO_TRY(optional_string(slots[2]));
  return c;
}

ReadResult<ReadResourceResult> read_resource_result(const Value& v) {
  static constexpr RecordShape shape{"struct ReadResourceResult", "struct ReadResourceResult with 1 element"};
  static constexpr std::array<Field, 1> fields{{{"contents", "", false}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  if (!slots[0]) return Err{missing_field("contents")};
  ReadResourceResult r;
  r.contents = TVKO_TRY(read_list<ResourceContents>(*slots[0], read_resource_contents));
  return r;
}

ReadResult<std::vector<ToolDefinition>> read_tools(const Value& v) {
  return read_list<ToolDefinition>(v, read_tool);
}

ReadResult<std::vector<McpResource>> read_resources(const Value& v) {
  return read_list<McpResource>(v, read_resource);
}

ReadResult<std::vector<McpPrompt>> read_prompts(const Value& v) {
  return read_list<McpPrompt>(v, read_prompt);
}

}  // namespace agent::mcp::protocol
