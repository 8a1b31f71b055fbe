/*
 * Carries agent RPC calls over the bus and turns the replies into results or tokens. A single call
 * writes a request, waits for one reply text and decodes it. A streamed call starts a detached
 * task that moves decoded reply texts into a channel; RpcTokenStream reads that channel and turns
 * each reply into zero or more queued tokens. Transport, decoding and remote failures come back as
 * ToolError values. Copies of a client share one transport.
 */
#include "agent/bus/client.hpp"

#include <fmt/format.h>

#include "bus/codec.hpp"
#include "bus/zenoh.hpp"

namespace agent::bus {

namespace zenoh = ::bus::zenoh;
using ::bus::codec::Codec;

namespace {

// Pumps replies until the query ends, a reply fails or the receiver is gone. A failure is sent as
// the last item. The next reply is popped only after the send completes, so a slow reader holds
// this loop back.
core::rt::Task<void> forward_replies(std::shared_ptr<zenoh::ReplyQueue> replies, core::rt::Sender<ReplyItem> tx) {
  while (auto reply = co_await replies->pop()) {
    if (!reply->ok) {
      ReplyItem e = core::Err{ToolError::Failed(fmt::format(
          "query returned an error with a {}-byte payload and encoding {}", reply->payload.size(), reply->encoding))};
      auto sent = tx.send(std::move(e));
      co_await std::move(sent);
      break;
    }
    auto text = Codec::decode(reply->payload);
    if (!text.ok()) {
      ReplyItem e = core::Err{ToolError::Failed("decode response failed: " + text.error().display())};
      auto sent = tx.send(std::move(e));
      co_await std::move(sent);
      break;
    }
    ReplyItem item(std::move(text).value());
    auto sent = tx.send(std::move(item));
    if (!co_await std::move(sent)) break;  // the stream was dropped
  }
  // The breaks above land here too, so the queue is closed even when the query could still deliver
  // replies.
  replies->close();
}

// The error of a response with "ok" false.
ToolError remote_error(AgentRpcResponse& r) { return ToolError::Failed(r.error ? std::move(*r.error) : "remote error"); }

const Value* member(const Value& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string compact(const Value& v) { return core::json::to_string(v); }

}  // namespace

// ---- transport -------------------------------------------------------------------------

BusCallerTransport::BusCallerTransport(std::string endpoint, ::bus::session::SessionHandle session)
    : caller_{endpoint, session}, endpoint_(std::move(endpoint)), session_(std::move(session)) {}

core::rt::Task<core::Result<std::string, ToolError>> BusCallerTransport::request(std::string request) {
  auto call = caller_.call(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return core::Err{ToolError::Failed(reply.error().display())};
  co_return std::move(reply).value();
}

core::rt::Task<core::Result<ReplyStream, ToolError>> BusCallerTransport::request_stream(std::string request) {
  // Encoding and the session are checked before the query is made, so these failures are the
  // result of the call itself and not an item of the stream.
  auto encoded = Codec::encode(request);
  if (!encoded.ok()) co_return core::Err{ToolError::Failed("encode request failed: " + encoded.error().display())};
  if (!session_) co_return core::Err{ToolError::Failed(::bus::error::ZenohError::NotConnected().display())};
  auto replies = zenoh::get(*session_, endpoint_, encoded.value(), std::nullopt);
  if (!replies.ok()) co_return core::Err{ToolError::Failed(std::move(replies).error())};
  auto [tx, rx] = core::rt::channel<ReplyItem>(32);
  // The detached task owns both the reply queue and the sender, so it can go on after this
  // coroutine has returned the receiver.
  core::rt::spawn_detached(forward_replies(std::move(replies).value(), std::move(tx)));
  co_return std::move(rx);
}

// ---- token stream ------------------------------------------------------------------------

void RpcTokenStream::read_reply(ReplyItem reply) {
  // Queues the last item and marks the end. Items queued earlier are still handed out, because
  // `next` looks at `ended_` only when the queue is empty.
  auto end_with = [&](Item item) {
    pending_.push_back(std::move(item));
    ended_ = true;
  };
  if (!reply.ok()) return end_with(core::Err{std::move(reply).error()});
  auto response = decode_response(reply.value());
  if (!response.ok()) return end_with(core::Err{std::move(response).error()});
  if (!response->ok) return end_with(core::Err{remote_error(*response)});
  // A successful reply without a non-empty object as its result adds no item, and the stream goes
  // on.
  if (!response->result || !response->result->is_object() || response->result->empty()) return;
  const Value& result = *response->result;

  // An object under "event" settles the reply alone: "text" or "chunks" beside it are not read.
  const Value* ev = member(result, "event");
  if (ev != nullptr && ev->is_object()) {
    const Value* type = member(*ev, "type");
    if (type == nullptr || !type->is_string()) return;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "text") {
      const Value* text = member(*ev, "text");
      if (text != nullptr && text->is_string()) pending_.push_back(StreamToken::text(text->get<std::string>()));
    } else if (t == "tool_call") {
      const Value* name = member(*ev, "name");
      const Value* id = member(*ev, "id");
      const Value* args = member(*ev, "args");
      // Odd fields do not fail the stream: an id that is not a string becomes absent, a missing
      // name becomes empty, and missing args become an empty object.
      pending_.push_back(StreamToken::tool_call(
          id != nullptr && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt,
          name != nullptr && name->is_string() ? name->get<std::string>() : std::string(),
          args != nullptr ? *args : Value::object()));
    } else if (t == "done") {
      end_with(StreamToken::done());
    }
    return;
  }
  // A result without an event is taken as a whole answer, so one reply ends the stream: {"text":
  // "hi"} queues Text "hi", then Done.
  if (const Value* text = member(result, "text"); text != nullptr && text->is_string()) {
    pending_.push_back(StreamToken::text(text->get<std::string>()));
    return end_with(StreamToken::done());
  }
  // Entries that are not strings are passed over: {"chunks": ["a", 1, "b"]} queues Text "a", Text
  // "b" and Done.
  if (const Value* chunks = member(result, "chunks"); chunks != nullptr && chunks->is_array()) {
    for (const auto& c : *chunks) {
      if (c.is_string()) pending_.push_back(StreamToken::text(c.get<std::string>()));
    }
    return end_with(StreamToken::done());
  }
}

// Queued items go out first. The loop is needed because a reply may add no item, in which case the
// next one is awaited.
core::rt::Task<std::optional<RpcTokenStream::Item>> RpcTokenStream::next() {
  while (pending_.empty()) {
    if (ended_) co_return std::nullopt;
    auto reply = co_await replies_.recv();
    // The replies ran out without a closing item; the caller gets nullopt, and no Done is made up
    // for it.
    if (!reply) {
      ended_ = true;
      replies_.close();
      co_return std::nullopt;
    }
    read_reply(std::move(*reply));
    // Stops taking replies as soon as the last item is queued, before the caller has read it.
    if (ended_) replies_.close();
  }
  Item item = std::move(pending_.front());
  pending_.pop_front();
  co_return item;
}

// ---- client ---------------------------------------------------------------------------------

AgentRpcClient::AgentRpcClient(std::string endpoint, ::bus::session::SessionHandle session)
    : endpoint_(std::move(endpoint)),
      transport_(std::make_shared<BusCallerTransport>(endpoint_, std::move(session))) {}

// Here `endpoint` is only kept for the accessor; where requests go is up to `transport`.
AgentRpcClient::AgentRpcClient(std::string endpoint, std::shared_ptr<RpcTransport> transport)
    : endpoint_(std::move(endpoint)), transport_(std::move(transport)) {}

core::rt::Task<core::Result<Value, ToolError>> AgentRpcClient::invoke_rpc(std::string method,
                                                                          std::optional<std::string> task,
                                                                          std::optional<std::string> tool_name,
                                                                          std::optional<Value> args) const {
  std::string text = write_request({std::move(method), std::move(task), std::move(tool_name), std::move(args)});
  // The local copy keeps the transport alive across the await. From here on the coroutine no
  // longer reads the client's members, so it does not need the client once it is suspended.
  auto transport = transport_;
  auto call = transport->request(std::move(text));
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return core::Err{std::move(reply).error()};
  auto response = decode_response(reply.value());
  if (!response.ok()) co_return core::Err{std::move(response).error()};
  if (!response->ok) co_return core::Err{remote_error(*response)};
  co_return response->result ? std::move(*response->result) : Value(nullptr);
}

core::rt::Task<core::Result<Value, ToolError>> AgentRpcClient::list_tools() const {
  return invoke_rpc(std::string(kToolList), std::nullopt, std::nullopt, std::nullopt);
}

core::rt::Task<core::Result<Value, ToolError>> AgentRpcClient::call(std::string tool_name, Value args) const {
  return invoke_rpc(std::string(kToolCall), std::nullopt, std::move(tool_name), std::move(args));
}

core::rt::Task<core::Result<Value, ToolError>> AgentRpcClient::llm_run(std::string task) const {
  return invoke_rpc(std::string(kLlmRun), std::move(task), std::nullopt, std::nullopt);
}

// Success means only that the transport handed over a stream. An error reported by the remote
// agent comes later, as an item of that stream.
core::rt::Task<core::Result<RpcTokenStream, ToolError>> AgentRpcClient::stream_run_live(std::string task) const {
  std::string text = write_request({std::string(kStreamRun), std::move(task), std::nullopt, std::nullopt});
  auto transport = transport_;
  auto call = transport->request_stream(std::move(text));
  auto replies = co_await std::move(call);
  if (!replies.ok()) co_return core::Err{std::move(replies).error()};
  co_return RpcTokenStream(std::move(replies).value());
}

core::rt::Task<core::Result<Value, ToolError>> AgentRpcClient::stream_run(std::string task) const {
  auto call = stream_run_live(std::move(task));
  auto live = co_await std::move(call);
  if (!live.ok()) co_return core::Err{std::move(live).error()};
  RpcTokenStream tokens = std::move(live).value();
  // Text goes into both outputs, a tool call only into `chunks`: Text "a", a call and Text "b"
  // give the text "ab" and three chunks.
  std::string text;
  Value chunks = Value::array();
  while (auto item = co_await tokens.next()) {
    // An error item fails the whole run, and the tokens gathered so far are dropped.
    if (!item->ok()) co_return core::Err{std::move(*item).error()};
    const StreamToken& token = item->value();
    if (const auto* t = token.get_if<StreamToken::Text>()) {
      text += t->text;
      chunks.push_back(t->text);
    } else if (const auto* c = token.get_if<StreamToken::ToolCall>()) {
      chunks.push_back(fmt::format("[tool_call] name={} id={} args={}", c->name, c->id.value_or(""), compact(c->args)));
    } else if (token.is<StreamToken::Done>() || token.is<StreamToken::Stopped>()) {
      break;
    }
  }
  // Also reached when the stream ends without a Done; the tokens gathered until then are the
  // result.
  co_return Value{{"chunks", std::move(chunks)}, {"text", std::move(text)}};
}

}  // namespace agent::bus
