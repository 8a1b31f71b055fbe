/*
 * Reads JSON-RPC replies and MCP records out of JSON, writes them back as JSON, and answers
 * requests that a server sends. Readers of plain values build a node tree first; a record's reader
 * then has collect() sort the members into slots by field position and converts the slots in
 * order, so the first fault ends the read. Reply text is first tried in one pass without a tree
 * and falls back to the tree when that pass gives up. Server messages are likewise scanned as text
 * before they are parsed. No state is kept between calls, so they may come in any order.
 */
#include "agent/mcp/protocol.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "core/json_tree.hpp"

namespace agent::mcp::protocol {

namespace {

namespace json = core::json;
using core::Err;
using json::Node;

// One field of a record: its key, an optional alias, and whether a missing
// member (or a short array) may leave it out.
struct Field {
  std::string_view key;
  std::string_view alias;
  // Consulted for the array form only; in an object a missing member is caught by required(). The
  // two must agree: a field marked false here is one its reader passes through required().
  bool has_default;
};

// `name` words the error for a value that is neither object nor array, `array_text` the one for an
// array that is too short. The count in `array_text` is written by hand and has to follow the
// record's field list.
struct RecordShape {
  std::string_view name;         // "struct ToolDefinition"
  std::string_view array_text;   // "struct ToolDefinition with 3 elements"
};

// The member values of a record, by field position (null pointer: absent).
// A field given twice (also once by key and once by alias) fails.
template <std::size_t N>
ReadResult<std::array<const Node*, N>> collect(const Node& v, const RecordShape& shape,
                                               const std::array<Field, N>& fields) {
  // Starts as all null pointers, which the duplicate test and the readers' checks for absent
  // members rely on. The pointers lead into `v`, so the tree must outlive the slots.
  std::array<const Node*, N> slots{};
  if (v.is_object()) {
    for (std::size_t m = 0; m < v.members.size(); ++m) {
      const auto& [key, value] = v.members[m];
      for (std::size_t i = 0; i < N; ++i) {
        // An empty alias means the field has none; without that test a member whose key is the
        // empty text would match such a field. A member that matches no field is passed over, so
        // unknown keys do no harm.
        if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) continue;
        // The error names the field's main key even when the alias was the one repeated: for a
        // tool, "input_schema" followed by "inputSchema" fails as a duplicate "input_schema",
        // placed at the end of the second key.
        if (slots[i]) return Err{json::error_at(json::duplicate_field(fields[i].key).message, v.key_end(m))};
        slots[i] = &value;
        break;
      }
    }
    return slots;
  }
  if (v.is_array()) {
    const std::size_t n = v.items.size();
    // Unlike unknown object members, surplus array elements are refused: a record of three fields
    // fails on an array of four.
    if (n > N) return Err{json::error_at(json::invalid_length(n, "fewer elements in array").message, v.end)};
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n) {
        slots[i] = &v.items[i];
      } else if (!fields[i].has_default) {
        // With a tool's fields, ["add"] has n = 1 and passes, since positions 1 and 2 have
        // defaults; [] has n = 0 and fails at position 0, the name.
        return Err{json::error_at(json::invalid_length(n, shape.array_text).message, v.end)};
      }
    }
    return slots;
  }
  return Err{json::invalid_type(v, shape.name)};
}

// A required member: missing fails at the end of its record.
ReadResult<const Node*> required(const Node* v, const Node& record, std::string_view key) {
  if (!v) return Err{json::error_at(json::missing_field(key).message, record.end)};
  return v;
}

// Text with a default: missing gives the empty text, null is refused.
ReadResult<std::string> default_string(const Node* v) {
  if (!v) return std::string();
  return json::as_string(*v);
}

// A missing member gives no value rather than the empty text of default_string(), so callers can
// tell "not given" from "given as empty".
ReadResult<std::optional<std::string>> optional_string(const Node* v) {
  if (!v) return std::optional<std::string>();
  return json::as_opt_string(*v);
}

// Missing and null both give no value, which stays distinct from false; a value that is not a
// boolean is an error, not a default.
ReadResult<std::optional<bool>> optional_bool(const Node* v) {
  if (!v || v->is_null()) return std::optional<bool>();
  return std::optional<bool>(TVKO_TRY(json::as_bool(*v)));
}

// Folds an explicit null into "absent", so a caller cannot tell "data": null from no "data" at
// all.
std::optional<Value> optional_value(const Node* v) {
  if (!v || v->is_null()) return std::nullopt;
  return json::to_value(*v);
}

// The counterpart for members held as a plain value: absence becomes a JSON null instead of an
// empty optional.
Value value_or_null(const Node* v) { return v ? json::to_value(*v) : Value(); }

// Unsigned nodes are checked against the upper bound only and signed ones against the lower only,
// so this relies on a signed node never holding more than 2147483647. For example, 2147483648 as
// an unsigned node is refused, while -32601 as a signed one is above the lower bound and passes. A
// node of another kind is a type error.
ReadResult<std::int32_t> read_i32(const Node& v) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.kind == Node::Kind::UInt) {
    if (v.u > static_cast<std::uint64_t>(hi)) return Err{json::invalid_value(v, "i32")};
    return static_cast<std::int32_t>(v.u);
  }
  if (v.kind == Node::Kind::Int) {
    if (v.i < lo) return Err{json::invalid_value(v, "i32")};
    return static_cast<std::int32_t>(v.i);
  }
  return Err{json::invalid_type(v, "i32")};
}

// The slot numbers are the positions in `fields`, so the two must be changed together. Members are
// converted in that order: if both "code" and "message" are missing, the error names "code".
ReadResult<JsonRpcError> error_of(const Node& v) {
  static constexpr RecordShape shape{"struct JsonRpcError", "struct JsonRpcError with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"code", "", false}, {"message", "", false}, {"data", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  JsonRpcError e;
  e.code = TVKO_TRY(read_i32(*TVKO_TRY(required(slots[0], v, "code"))));
  e.message = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[1], v, "message"))));
  e.data = optional_value(slots[2]);
  return e;
}

// The array text is not needed for this shape: all four fields have a default, so collect() never
// finds an array too short.
constexpr RecordShape kResponseShape{"struct JsonRpcResponse", ""};
constexpr std::array<Field, 4> kResponseFields{{
    {"jsonrpc", "", true}, {"id", "", true}, {"result", "", true}, {"error", "", true}}};

// Accepts a reply with neither result nor error, and one with both; judging that is left to the
// caller. A null "result" counts as none and a null "error" as no error. read_usual_response()
// applies the same rules to the text, so a change here has to be made there too.
ReadResult<JsonRpcResponse> response_of(const Node& v) {
  auto slots = TVKO_TRY(collect(v, kResponseShape, kResponseFields));
  JsonRpcResponse r;
  if (slots[0]) r.jsonrpc = TVKO_TRY(json::as_string(*slots[0]));
  r.id = value_or_null(slots[1]);
  r.result = optional_value(slots[2]);
  if (slots[3] && !slots[3]->is_null()) r.error = TVKO_TRY(error_of(*slots[3]));
  return r;
}

ReadResult<ServerCapabilities> capabilities_of(const Node& v) {
  static constexpr RecordShape shape{"struct ServerCapabilities", ""};
  static constexpr std::array<Field, 3> fields{{
      {"tools", "", true}, {"resources", "", true}, {"prompts", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  return ServerCapabilities{value_or_null(slots[0]), value_or_null(slots[1]), value_or_null(slots[2])};
}

ReadResult<ToolDefinition> tool_of(const Node& v) {
  static constexpr RecordShape shape{"struct ToolDefinition", "struct ToolDefinition with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"name", "", false}, {"description", "", true}, {"input_schema", "inputSchema", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  ToolDefinition t;
  t.name = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[0], v, "name"))));
  t.description = TVKO_TRY(default_string(slots[1]));
  t.input_schema = value_or_null(slots[2]);
  return t;
}

// Two fields are required, so the array form needs at least two elements: ["u"] fails at position
// 1, the name.
ReadResult<McpResource> resource_of(const Node& v) {
  static constexpr RecordShape shape{"struct McpResource", "struct McpResource with 4 elements"};
  static constexpr std::array<Field, 4> fields{{
      {"uri", "", false}, {"name", "", false}, {"description", "", true}, {"mime_type", "mimeType", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  McpResource r;
  r.uri = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[0], v, "uri"))));
  r.name = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[1], v, "name"))));
  r.description = TVKO_TRY(default_string(slots[2]));
  r.mime_type = TVKO_TRY(optional_string(slots[3]));
  return r;
}

ReadResult<McpPromptArgument> prompt_argument_of(const Node& v) {
  static constexpr RecordShape shape{"struct McpPromptArgument", "struct McpPromptArgument with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"name", "", false}, {"description", "", true}, {"required", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  McpPromptArgument a;
  a.name = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[0], v, "name"))));
  a.description = TVKO_TRY(default_string(slots[1]));
  a.required = TVKO_TRY(optional_bool(slots[2]));
  return a;
}

ReadResult<McpPrompt> prompt_of(const Node& v) {
  static constexpr RecordShape shape{"struct McpPrompt", "struct McpPrompt with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"name", "", false}, {"description", "", true}, {"arguments", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  McpPrompt p;
  p.name = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[0], v, "name"))));
  p.description = TVKO_TRY(default_string(slots[1]));
  // A null list is the same as none, but an empty array is kept as a list without entries;
  // McpPrompt::to_value() preserves that difference.
  if (slots[2] && !slots[2]->is_null()) {
    p.arguments = TVKO_TRY(json::as_list<McpPromptArgument>(*slots[2], prompt_argument_of));
  }
  return p;
}

ReadResult<ResourceContents> resource_contents_of(const Node& v) {
  static constexpr RecordShape shape{"struct ResourceContents", "struct ResourceContents with 3 elements"};
  static constexpr std::array<Field, 3> fields{{
      {"uri", "", false}, {"mime_type", "mimeType", true}, {"text", "", true}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  ResourceContents c;
  c.uri = TVKO_TRY(json::as_string(*TVKO_TRY(required(slots[0], v, "uri"))));
  c.mime_type = TVKO_TRY(optional_string(slots[1]));
  c.text = TVKO_TRY(optional_string(slots[2]));
  return c;
}

// In the array form the outer array is the record and its one element is the list: [["a"]] has the
// inner array as its contents, so the entries sit two levels deep.
ReadResult<ReadResourceResult> resource_result_of(const Node& v) {
  static constexpr RecordShape shape{"struct ReadResourceResult", "struct ReadResourceResult with 1 element"};
  static constexpr std::array<Field, 1> fields{{{"contents", "", false}}};
  auto slots = TVKO_TRY(collect(v, shape, fields));
  ReadResourceResult r;
  r.contents = TVKO_TRY(json::as_list<ResourceContents>(*TVKO_TRY(required(slots[0], v, "contents")), resource_contents_of));
  return r;
}

// A record reader over a plain value: the same reader on its tree.
template <class F>
auto from_value(const Value& v, F read) {
  // The tree is a temporary that lives only until `read` returns, so a result must own its data
  // and hold no pointer into the nodes.
  return read(json::from_value(v));
}

}  // namespace

namespace {

// The four characters JSON allows between tokens.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Moves `i` past the string that starts at text[i] (a '"'); false if it does not end.
bool skip_string(std::string_view text, std::size_t& i) {
  for (++i; i < text.size(); ++i) {
    // Steps over the escaped character as well, so an escaped quote does not end the string. With
    // a backslash as the last character, `i` ends up one past the text's size; callers must give
    // up on false and not use `i` again.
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
  // Does not validate: a bare value is whatever runs up to a space, comma or closing bracket, even
  // nothing at all.
  if (i >= text.size()) return false;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return true;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are skipped whole so that brackets inside them are not counted.
    if (c == '"') {
      if (!skip_string(text, i)) return false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      // Cannot go below zero, as the value starts with an opening bracket. Both kinds share one
      // counter: {"a":[1]} takes it through 1, 2, 1, 0 and ends after the last brace.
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

// Returns the raw text of the first member with this key, quotes included, as a view into `text`
// that is valid only as long as that text. From {"id":7,"method":"ping"} the key "method" gives
// "ping" with its quotes. No value means the key is absent or the scan met a fault before it; what
// follows the match is not looked at.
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
    // Only a key written with an escape needs decoding before it can be compared; one that does
    // not decode is no match and the scan goes on.
    if (!match && token.find('\\') != std::string_view::npos) {
      auto decoded = core::json::parse(token);
      match = decoded.ok() && decoded.value().is_string() && decoded.value().get<std::string>() == key;
    }
    skip_spaces();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_spaces();
    const std::size_t value_start = i;
    // The value is skipped even when the key matched, because its end is what bounds the returned
    // view.
    if (!skip_value(text, i)) return std::nullopt;
    if (match) return text.substr(value_start, i - value_start);
    skip_spaces();
    // The closing brace also lands here: the object ended without the key.
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
}

std::string default_jsonrpc() { return "2.0"; }

std::string JsonRpcRequest::to_line() const {
  std::string out;
  out.reserve(256);  // most requests fit: no regrowth while writing
  json::TextWriter w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string(jsonrpc);
  w.key("id");
  w.value(id);
  w.key("method");
  w.string(method);
  if (params) {
    w.key("params");
    w.value(*params);
  }
  w.end_object();
  return out;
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

// Writes "input_schema", the main key that tool_of() reads, and not the alias "inputSchema".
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

// Unset members are written as null here, whereas McpResource::to_value() leaves its unset
// "mime_type" out.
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

namespace {

// The usual reply, an object of plain keys without an error, in one pass:
// "id" and "result" go from their text straight to values. None when the text
// is anything else (then read as a tree below).
std::optional<JsonRpcResponse> read_usual_response(std::string_view text) {
  json::Cursor c(text);
  if (!c.begin_object()) return std::nullopt;
  JsonRpcResponse r;
  bool seen[4] = {false, false, false, false};  // each member given twice fails below
  std::string_view key;
  while (c.key(key)) {
    if (key == "jsonrpc") {
      // The exchange marks the member as seen and yields the old mark, so a second "jsonrpc" gives
      // up here and the tree reader reports the duplicate.
      if (std::exchange(seen[0], true) || !c.string(r.jsonrpc)) return std::nullopt;
    } else if (key == "id") {
      if (std::exchange(seen[1], true) || !c.value(r.id)) return std::nullopt;
    } else if (key == "result") {
      Value result;
      if (std::exchange(seen[2], true) || !c.value(result)) return std::nullopt;
      if (!result.is_null()) r.result = std::move(result);
    } else if (key == "error") {
      // Only a null error is usual; an error object gives up the pass and is read by error_of().
      if (std::exchange(seen[3], true) || !c.null()) return std::nullopt;
    } else if (!c.skip()) {
      return std::nullopt;
    }
  }
  // The loop also ends when no further key can be read, so this check decides whether the whole
  // text was accepted; a partly filled `r` is dropped.
  if (!c.finish()) return std::nullopt;
  return r;
}

}  // namespace

ReadResult<JsonRpcResponse> read_response(std::string_view text) {
  if (auto usual = read_usual_response(text)) return std::move(*usual);
  // Anything else (an error reply, an escaped key, an array, a fault) takes
  // the full tree, which also words and places every error.
  return response_of(TVKO_TRY(json::parse_tree(text)));
}

// Gives the answer to post, or none when the message is not a request that can be answered. The
// text scan stops at the first "method" and proves nothing about the rest, hence the full parse
// after it.
std::optional<Value> answer_server_request(std::string_view text) {
  if (!top_level_member(text, "method")) return std::nullopt;  // most messages: no parse
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const Value& message = parsed.value();
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end() || !method->is_string()) return std::nullopt;
  // A null id gets no answer, although the event stream reader files any event with a "method" and
  // an "id" member as a request; the transport then skips it.
  if (id == message.end() || !(id->is_string() || id->is_number())) return std::nullopt;
  Value answer = Value::object();
  answer["jsonrpc"] = "2.0";
  // Copied with its type, so the number 7 is answered as 7 and the text "7" as "7", letting the
  // server match the answer to its request.
  answer["id"] = *id;
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "ping") {
    answer["result"] = Value::object();
  } else if (name == "roots/list") {
    answer["result"] = Value{{"roots", Value::array()}};
  } else {
    // The JSON-RPC code for an unknown method. Answering with an error rather than staying silent
    // keeps a server from waiting for a reply.
    answer["error"] = Value{{"code", -32601}, {"message", "Method not found"}};
  }
  return answer;
}

ReadResult<JsonRpcResponse> read_response_value(const Value& v) { return from_value(v, response_of); }
ReadResult<JsonRpcError> read_error(const Value& v) { return from_value(v, error_of); }
ReadResult<ServerCapabilities> read_capabilities(const Value& v) { return from_value(v, capabilities_of); }
ReadResult<ToolDefinition> read_tool(const Value& v) { return from_value(v, tool_of); }
ReadResult<McpResource> read_resource(const Value& v) { return from_value(v, resource_of); }
ReadResult<McpPrompt> read_prompt(const Value& v) { return from_value(v, prompt_of); }
ReadResult<McpPromptArgument> read_prompt_argument(const Value& v) { return from_value(v, prompt_argument_of); }
ReadResult<ReadResourceResult> read_resource_result(const Value& v) { return from_value(v, resource_result_of); }
ReadResult<ResourceContents> read_resource_contents(const Value& v) { return from_value(v, resource_contents_of); }

ReadResult<std::vector<ToolDefinition>> read_tools(const Value& v) {
  return from_value(v, [](const Node& n) { return json::as_list<ToolDefinition>(n, tool_of); });
}

ReadResult<std::vector<McpResource>> read_resources(const Value& v) {
  return from_value(v, [](const Node& n) { return json::as_list<McpResource>(n, resource_of); });
}

ReadResult<std::vector<McpPrompt>> read_prompts(const Value& v) {
  return from_value(v, [](const Node& n) { return json::as_list<McpPrompt>(n, prompt_of); });
}

}  // namespace agent::mcp::protocol
