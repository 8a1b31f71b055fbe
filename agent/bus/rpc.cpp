/*
 * Converts the agent RPC records to and from JSON text. The writers join the text by hand, which
 * fixes the field order. The readers parse into nodes and pass them to read_record, which takes an
 * object keyed by field name or an array in field order and hands each field to a callback by
 * index. The functions at the end wrap the events of a streamed run in successful responses.
 */
#include "agent/bus/rpc.hpp"

#include <fmt/format.h>

#include "core/json_tree.hpp"

namespace agent::bus {

namespace jt = core::json;
using core::json::Error;
using react::llm::response::StreamToken;

namespace {

// The JSON writer adds the quotes and escapes; an absent string gives a bare null instead.
void put_string(std::string& out, const std::optional<std::string>& s) {
  out += s ? core::json::to_string(Value(*s)) : "null";
}

void put_value(std::string& out, const std::optional<Value>& v) {
  out += v ? core::json::to_string(*v) : "null";
}

// Null and absent read the same, so a result of JSON null that write_response sent comes back as
// nullopt.
std::optional<Value> opt_value(const jt::Node& n) {
  if (n.is_null()) return std::nullopt;
  return jt::to_value(n);
}

// A record of `fields.size()` fields in either form; `set(i, node)` reads field i.
template <class Set>
core::Result<core::Unit, Error> read_record(const jt::Node& root, std::string_view name,
                                            std::initializer_list<std::string_view> fields, std::size_t required,
                                            Set&& set) {
  // The object form needs only the first `required` fields, the array form all `count` of them.
  // For a response, with one required of three, {"ok": true} is read but [true] fails.
  const std::size_t count = fields.size();
  if (root.is_object()) {
    jt::RecordWalk walk(root, fields);
    auto r = walk.walk([&](std::size_t i, const jt::Node& n) { return set(i, n); });
    if (!r.ok()) return r;
    for (std::size_t i = 0; i < required; ++i) {
      if (!walk.seen(i)) return core::Err{walk.missing(i)};
    }
    return core::Unit{};
  }
  if (root.is_array()) {
    const auto& items = root.items;
    // Items are read before the length is checked, so a wrong type in an early item is reported
    // ahead of a wrong count. Surplus items never reach `set`, which only knows indexes below
    // `count`.
    for (std::size_t i = 0; i < items.size() && i < count; ++i) {
      auto r = set(i, items[i]);
      if (!r.ok()) return r;
    }
    if (items.size() < count) {
      auto e = core::json::invalid_length(items.size(), fmt::format("struct {} with {} elements", name, count));
      return core::Err{jt::error_at(std::move(e.message), root.end)};
    }
    // The position is the end of the first surplus item: for a request of five items, that is
    // items[4].
    if (items.size() > count) return core::Err{jt::error_at("trailing characters", items[count].end)};
    return core::Unit{};
  }
  return core::Err{jt::invalid_type(root, fmt::format("struct {}", name))};
}

// The nesting matters to RpcTokenStream: a "text" at the top of the result would be taken as the
// whole answer and end the stream.
AgentRpcResponse event(Value e) { return AgentRpcResponse::success(Value{{"event", std::move(e)}}); }

}  // namespace

std::string write_request(const AgentRpcRequest& request) {
  std::string out = "{\"method\":";
  out += core::json::to_string(Value(request.method));
  out += ",\"task\":";
  put_string(out, request.task);
  out += ",\"tool_name\":";
  put_string(out, request.tool_name);
  out += ",\"args\":";
  put_value(out, request.args);
  out += '}';
  return out;
}

std::string write_response(const AgentRpcResponse& response) {
  std::string out = response.ok ? "{\"ok\":true,\"result\":" : "{\"ok\":false,\"result\":";
  put_value(out, response.result);
  out += ",\"error\":";
  put_string(out, response.error);
  out += '}';
  return out;
}

namespace {

// Only the record's own members are built; `args` is read last, and only when
// `args_for` accepts the method.
template <class ArgsFor>
core::Result<AgentRpcRequest, Error> read_request_with(std::string_view text, ArgsFor&& args_for) {
  auto root = jt::parse_record_heads(text, {"method", "task", "tool_name", "args"});
  if (!root.ok()) return core::Err{std::move(root).error()};
  AgentRpcRequest out;
  // Points into `root`, so it must not outlive it. The node is only noted during the walk, because
  // in an object "args" may come before "method", and whether it is wanted depends on the method.
  const jt::Node* args = nullptr;
  auto r = read_record(*root, "AgentRpcRequest", {"method", "task", "tool_name", "args"}, 1,
                       [&](std::size_t i, const jt::Node& n) -> core::Result<core::Unit, Error> {
                         if (i == 0) {
                           auto s = jt::as_string(n);
                           if (!s.ok()) return core::Err{std::move(s).error()};
                           out.method = std::move(s).value();
                         } else if (i == 3) {
                           args = &n;
                         } else {
                           auto s = jt::as_opt_string(n);
                           if (!s.ok()) return core::Err{std::move(s).error()};
                           (i == 1 ? out.task : out.tool_name) = std::move(s).value();
                         }
                         return core::Unit{};
                       });
  if (!r.ok()) return core::Err{std::move(r).error()};
  // A null `args` stays nullopt, just like one that `args_for` turns down.
  if (args != nullptr && !args->is_null() && args_for(out.method)) out.args = jt::value_of(text, *args);
  return out;
}

}  // namespace

core::Result<AgentRpcRequest, Error> read_request(std::string_view text) {
  return read_request_with(text, [](std::string_view) { return true; });
}

core::Result<AgentRpcRequest, Error> read_served_request(std::string_view text) {
  // Unwanted `args` are no error: an llm/run request carrying {"a": 1} is accepted, with `args`
  // left as nullopt.
  return read_request_with(text, [](std::string_view method) { return method == kToolCall; });
}

core::Result<AgentRpcResponse, Error> read_response(std::string_view text) {
  auto root = jt::parse_tree(text);
  if (!root.ok()) return core::Err{std::move(root).error()};
  AgentRpcResponse out;
  auto r = read_record(*root, "AgentRpcResponse", {"ok", "result", "error"}, 1,
                       [&](std::size_t i, const jt::Node& n) -> core::Result<core::Unit, Error> {
                         // The indexes follow the field list passed above: 0 is ok, 1 is result, 2
                         // is error. Reordering that list means changing these branches too.
                         if (i == 0) {
                           auto b = jt::as_bool(n);
                           if (!b.ok()) return core::Err{std::move(b).error()};
                           out.ok = *b;
                         } else if (i == 1) {
                           out.result = opt_value(n);
                         } else {
                           auto s = jt::as_opt_string(n);
                           if (!s.ok()) return core::Err{std::move(s).error()};
                           out.error = std::move(s).value();
                         }
                         return core::Unit{};
                       });
  if (!r.ok()) return core::Err{std::move(r).error()};
  // The fields are not checked against each other: a response with ok true and an error text is
  // accepted, and callers decide by `ok`.
  return out;
}

core::Result<AgentRpcResponse, ToolError> decode_response(std::string_view text) {
  auto r = read_response(text);
  if (!r.ok()) return core::Err{ToolError::Failed("invalid response JSON: " + r.error().display())};
  return std::move(r).value();
}

AgentRpcResponse text_event(std::string text) { return event({{"text", std::move(text)}, {"type", "text"}}); }

AgentRpcResponse tool_call_event(const StreamToken::ToolCall& call) {
  // The "id" key is written even for a call without one; RpcTokenStream reads the null back as an
  // absent id.
  Value id = call.id ? Value(*call.id) : Value(nullptr);
  return event({{"args", call.args}, {"id", std::move(id)}, {"name", call.name}, {"type", "tool_call"}});
}

// RpcTokenStream ends on the type of this event and does not read its text, so the text is not
// added a second time to what text events delivered.
AgentRpcResponse done_event(std::string text) { return event({{"text", std::move(text)}, {"type", "done"}}); }

AgentRpcResponse stopped_event(std::string text) { return event({{"text", std::move(text)}, {"type", "stopped"}}); }

}  // namespace agent::bus
