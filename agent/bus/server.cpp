/*
 * Answers the RPC queries that arrive on one bus key on behalf of one agent. `start` declares the
 * queryable and spawns `listen`, which hands each query to a detached `query_task`. That task
 * calls `handle_incoming_query`, which checks and decodes the request, then passes it to
 * `stream_run` for a run with many replies or to `handle_rpc_request` for a single response.
 * Encoded responses leave through `send_response` and `reply_response`. The tasks share the agent
 * as a pointer to const, and failures travel back as a status that `query_task` logs.
 */
#include "agent/bus/server.hpp"

#include <fmt/format.h>

#include "agent/tools/bash.hpp"
#include "bus/codec.hpp"
#include "core/log.hpp"
#include "core/log_summed.hpp"
#include "react/llm/types.hpp"

namespace agent::bus {

namespace zenoh = ::bus::zenoh;
using ::bus::codec::Codec;
using react::llm::response::StreamToken;
using react::llm::types::Content;

namespace {

// Anyone who can query the key can make a served shell tool run a command.
void warn_about_shell_tools(const Agent& agent, const std::string& endpoint) {
  auto registry = agent.tool_registry();
  if (!registry) return;
  for (const auto& [name, tool] : registry->tools) {
    // The tool's type decides, not its registered name, so a BashTool registered under another
    // name is reported as well.
    if (std::dynamic_pointer_cast<const ::agent::tools::bash::BashTool>(tool)) {
      TVKO_WARN(kLogTarget,
                "agent served on bus key '{}' holds shell tool '{}': anyone on the bus can ask it to run a command",
                endpoint, name);
    }
  }
}

// Sends one reply off the workers: a reply waits while the querier's link is
// congested.
core::rt::Task<core::Status<ZenohError>> send_response(std::shared_ptr<zenoh::IncomingQuery> query,
                                                       std::string endpoint, AgentRpcResponse response) {
  // The job owns the query, the endpoint and the response, so the blocking thread depends on
  // nothing in this coroutine's frame.
  auto job = [query = std::move(query), endpoint = std::move(endpoint), response = std::move(response)] {
    return reply_response(*query, endpoint, response);
  };
  auto sending = core::rt::blocking(std::move(job));
  co_return co_await std::move(sending);
}

// Past its limit a served run ends, telling a querier that still listens
// (one with a longer time-out than the default) that it was cut.
core::rt::Task<core::Status<ZenohError>> cut_run(std::shared_ptr<zenoh::IncomingQuery> query, std::string endpoint) {
  auto sending = send_response(std::move(query), std::move(endpoint),
                               AgentRpcResponse::failure(ZenohError::Timeout().display()));
  auto sent = co_await std::move(sending);
  // If the reply itself fails, that error is returned in place of the time-out.
  if (!sent.ok()) co_return sent;
  // A cut run counts as failed even when the querier got its reply, so `query_task` logs it.
  co_return core::Err{ZenohError::Timeout()};
}

// A served run works on a copy of the served agent, as a local run works on a
// copy of its agent: it starts from the served agent's session, and what it
// adds to its session stays in its copy. So no caller's messages reach
// another's run, and the served agent's session stays as it is.
std::shared_ptr<const Agent> run_copy(const Agent& agent) { return std::make_shared<const Agent>(agent); }

// Pulls tokens from the agent's stream and sends one reply for each text piece and tool call, then
// a closing one. `endpoint` and `agent` are references, so the caller must keep both alive until
// this task has ended; `handle_incoming_query` does so by awaiting it with both in its own frame.
core::rt::Task<core::Status<ZenohError>> stream_run(std::shared_ptr<zenoh::IncomingQuery> query,
                                                    const std::string& endpoint, const Agent& agent,
                                                    std::optional<std::string> task, std::chrono::milliseconds limit) {
  // Declared before `stream`, so the copy is destroyed after the stream that was made from it.
  const auto copy = run_copy(agent);
  auto stream = copy->stream(Content::from(task.value_or("")));
  // Set once for the whole run, not for each token. With a limit of 10000 ms and a token handled
  // by 9000 ms, the wait for the next one gets 1000 ms.
  const auto deadline = core::rt::Clock::now() + limit;
  std::string text;
  for (;;) {
    auto left = deadline - core::rt::Clock::now();
    // Sending replies uses up the same time, so the limit may have passed before the next wait
    // begins.
    if (left <= core::rt::Clock::duration::zero()) {
      auto cutting = cut_run(query, endpoint);
      co_return co_await std::move(cutting);
    }
    auto next = core::rt::timeout(left, stream.next());
    auto got = co_await std::move(next);
    // Two levels of empty: no `got` means the wait timed out, while a `got` that holds no item
    // means the stream has ended.
    if (!got) {
      auto cutting = cut_run(query, endpoint);
      co_return co_await std::move(cutting);
    }
    auto& item = *got;
    // A stream that ends without a Done token is still closed with a done event carrying the text
    // so far.
    if (!item) {
      auto sending = send_response(query, endpoint, done_event(std::move(text)));
      co_return co_await std::move(sending);
    }
    // The text collected so far is left out of the failure, though its pieces have already been
    // sent. The status returned is that of the sending, so a failed run that was reported to the
    // querier is not logged as a failed query.
    if (!item->ok()) {
      auto sending = send_response(query, endpoint, AgentRpcResponse::failure(item->error().display()));
      co_return co_await std::move(sending);
    }
    // A token of a kind not tested below sends nothing, and the loop goes on.
    const StreamToken& token = item->value();
    if (const auto* t = token.get_if<StreamToken::Text>()) {
      // Collected for the closing event: the pieces "Hel" and "lo" go out as two text events, and
      // `done_event` then gets "Hello".
      text += t->text;
      auto sending = send_response(query, endpoint, text_event(t->text));
      auto sent = co_await std::move(sending);
      // Once a reply cannot be sent, the run ends here and no further token is asked for.
      if (!sent.ok()) co_return sent;
    } else if (const auto* c = token.get_if<StreamToken::ToolCall>()) {
      auto sending = send_response(query, endpoint, tool_call_event(*c));
      auto sent = co_await std::move(sending);
      if (!sent.ok()) co_return sent;
    } else if (token.is<StreamToken::Done>()) {
      auto sending = send_response(query, endpoint, done_event(std::move(text)));
      co_return co_await std::move(sending);
    } else if (token.is<StreamToken::Stopped>()) {
      auto sending = send_response(query, endpoint, stopped_event(std::move(text)));
      co_return co_await std::move(sending);
    }
  }
}

// An async tool on the caller's executor; one that ends abnormally fails the call.
core::rt::Task<tools::registry::ToolResult> run_async_tool(std::shared_ptr<tools::registry::AsyncTool> tool,
                                                           Value args) {
  std::exception_ptr failure;
  try {
    auto call = tool->run(std::move(args));
    co_return co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation has to go on as an exception: as an ordinary tool failure it would let the
  // cancelled call carry on and build a response.
  if (core::rt::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return core::Err{ToolError::Failed(core::rt::describe(failure))};
}

core::rt::Task<void> query_task(std::shared_ptr<zenoh::IncomingQuery> query, std::string endpoint,
                                std::shared_ptr<const Agent> agent, std::chrono::milliseconds limit) {
  // `endpoint` is copied, not moved, because the log call below still uses it as its key.
  auto handled = handle_incoming_query(std::move(query), endpoint, std::move(agent), limit);
  auto done = co_await std::move(handled);
  if (done.ok()) co_return;
  // Any peer can send requests that fail: one line an interval for each endpoint.
  TVKO_WARN_SUMMED(kLogTarget, endpoint, 1, [why = done.error().display()](std::uint64_t n) {
    // `n` counts the failures since the last line: 1 gives the plain message, 5 gives "failed 5
    // times" with the latest reason.
    if (n == 1) return "agent RPC query handling failed: " + why;
    return fmt::format("agent RPC query handling failed {} times since the last line; the latest: {}", n, why);
  });
}

// Owns the queryable for as long as the loop runs. The loop ends when `next` gives no query.
core::rt::Task<void> listen(std::unique_ptr<zenoh::QueryableHandle> queryable, std::string endpoint,
                            std::shared_ptr<const Agent> agent, std::chrono::milliseconds limit) {
  while (auto query = co_await queryable->next()) {
    auto owned = std::make_shared<zenoh::IncomingQuery>(std::move(*query));
    // Detached, so the loop returns to `next` at once and a long run does not hold up later
    // queries.
    core::rt::spawn_detached(query_task(std::move(owned), endpoint, agent, limit));
  }
}

}  // namespace

AgentCallableServer::AgentCallableServer(std::string endpoint, ::bus::session::SessionHandle session,
                                         std::shared_ptr<const Agent> agent)
    : endpoint_(std::move(endpoint)), session_(std::move(session)), agent_(std::move(agent)) {}

AgentCallableServer::~AgentCallableServer() {
  // Set only by a `start` that got through, so a server that never started has nothing to stop.
  if (listener_) {
    listener_->abort();
    started_.store(false);
  }
}

// The atomic exchange lets just one of several concurrent calls go on. Each failure after it
// clears the flag, so `start` can be tried again. The listener gets its own endpoint, agent
// pointer and stream limit, so it never refers back to this object.
core::rt::Task<core::Status<AgentError>> AgentCallableServer::start() {
  if (started_.exchange(true)) co_return core::Err{AgentError::Bus("server already started")};
  if (!session_) {
    started_.store(false);
    co_return core::Err{AgentError::Bus(ZenohError::NotConnected().display())};
  }
  // Declared here and not in the listener, so that a failure reaches the caller of `start`.
  auto declared = zenoh::QueryableHandle::declare(*session_, endpoint_, zenoh::kSpillLimit, kMaxRequestBytes);
  if (!declared.ok()) {
    started_.store(false);
    co_return core::Err{AgentError::Bus(std::move(declared).error())};
  }
  warn_about_shell_tools(*agent_, endpoint_);
  // Served calls are entries, wherever the server was started from.
  listener_ = core::rt::spawn_entry(listen(std::move(declared).value(), endpoint_, agent_, stream_limit_));
  co_return core::Unit{};
}

// The status tells whether the query was handled, not whether the agent succeeded: a failed tool
// call whose response was sent gives success. An oversized request or a cut run gives an error
// even when its reply went out.
core::rt::Task<core::Status<ZenohError>> handle_incoming_query(std::shared_ptr<zenoh::IncomingQuery> query,
                                                               std::string endpoint,
                                                               std::shared_ptr<const Agent> agent,
                                                               std::chrono::milliseconds stream_limit) {
  // Refused with the bus's own error reply, not an RPC response. Once that is sent the query
  // counts as handled and is not logged.
  if (!query->has_payload()) {
    auto refusing = core::rt::blocking([query] { return query->reply_err("No payload in query"); });
    auto sent = co_await std::move(refusing);
    if (!sent.ok()) co_return core::Err{ZenohError::Query(std::move(sent).error())};
    co_return core::Unit{};
  }
  // Checked before the payload is decoded. The limit is 32 << 20 = 33554432 bytes; a request of
  // exactly that size passes.
  if (const std::size_t size = query->payload_size(); size > kMaxRequestBytes) {
    const std::string why = fmt::format("request too large: {} bytes, the limit is {} bytes", size, kMaxRequestBytes);
    auto sending = send_response(query, endpoint, AgentRpcResponse::failure(why));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return sent;
    co_return core::Err{ZenohError::Query(why)};
  }
  auto text = Codec::decode(query->payload());
  if (!text.ok()) co_return core::Err{ZenohError::Serialization(text.error().display())};
  auto request = read_served_request(text.value());
  if (!request.ok()) co_return core::Err{ZenohError::Query("invalid request JSON: " + request.error().display())};
  // Branches off here because a streamed run sends several replies, while `handle_rpc_request`
  // returns one response.
  if (is_stream_run(request->method)) {
    auto run = stream_run(query, endpoint, *agent, std::move(request->task), stream_limit);
    co_return co_await std::move(run);
  }
  auto handled = handle_rpc_request(std::move(request).value(), *agent);
  auto response = co_await std::move(handled);
  auto sending = send_response(std::move(query), std::move(endpoint), std::move(response));
  co_return co_await std::move(sending);
}

// Failures the calls return become failure responses, so the caller has something to send. `agent`
// is a reference and must stay alive until the task has ended.
core::rt::Task<AgentRpcResponse> handle_rpc_request(AgentRpcRequest request, const Agent& agent) {
  const std::string& method = request.method;
  if (is_llm_run(method)) {
    const auto copy = run_copy(agent);
    auto run = copy->react(Content::from(request.task.value_or("")));
    auto answer = co_await std::move(run);
    if (!answer.ok()) co_return AgentRpcResponse::failure(answer.error().display());
    co_return AgentRpcResponse::success(Value{{"text", std::move(answer).value()}});
  }
  if (method == kToolList) {
    Value tools = Value::array();
    // Without a registry the list is empty and the call succeeds, whereas a tool call without one
    // fails.
    if (auto registry = agent.tool_registry()) {
      for (const auto& [name, tool] : registry->tools) {
        tools.push_back(Value{{"description", tool->description()},
                              {"name", name},
                              {"parameters", tools::registry::offered_parameters(*tool)}});
      }
    }
    co_return AgentRpcResponse::success(Value{{"tools", std::move(tools)}});
  }
  if (method == kToolCall) {
    auto registry = agent.tool_registry();
    if (!registry) co_return AgentRpcResponse::failure(ToolError::Failed("tool registry not available").display());
    // Absent arguments become an empty object, so the tool does not see null in their place.
    Value args = request.args ? std::move(*request.args) : Value::object();
    std::string name = request.tool_name.value_or("");
    // Both branches fill this one task, so the awaiting and the mapping of the result are shared
    // below.
    core::rt::Task<tools::registry::ToolResult> calling;
    if (auto async = registry->find_async(name)) {
      // As in a run: what the tool blocks on runs off the workers, and the
      // call takes no thread of its own (also for a tool named by the end
      // of its name).
      calling = run_async_tool(std::move(async), std::move(args));
    } else {
      // The tool may block (a shell command): it runs off the workers.
      auto job = [registry, name = std::move(name), args = std::move(args)] { return registry->execute(name, args); };
      // The job holds its own pointer to the registry, which therefore lives as long as the tool
      // runs.
      calling = core::rt::run_cancellable(std::move(job));
    }
    auto result = co_await std::move(calling);
    if (!result.ok()) co_return AgentRpcResponse::failure(result.error().display());
    // The tool's value is passed on as it is, without a wrapping object such as the "text" or
    // "tools" above.
    co_return AgentRpcResponse::success(std::move(result).value());
  }
  co_return AgentRpcResponse::failure("unsupported method");
}

core::Status<ZenohError> reply_response(const zenoh::IncomingQuery& query, const std::string& endpoint,
                                        const AgentRpcResponse& response) {
  auto payload = Codec::encode(write_response(response));
  if (!payload.ok()) return core::Err{ZenohError::Serialization(payload.error().display())};
  auto sent = query.reply(endpoint, payload.value());
  if (!sent.ok()) {
    // A response too large for the bus: the querier gets the reason in its
    // place (the caller of this logs it).
    if (zenoh::over_limit(payload.value().size())) {
      // The error text is read here and moved out only in the return below; the other way round
      // this message would lose its reason.
      auto failure = Codec::encode(write_response(AgentRpcResponse::failure("the reply was not sent: " + sent.error())));
      // The outcome of this second reply is ignored: the first failure is returned either way.
      if (failure.ok()) (void)query.reply(endpoint, failure.value());
    }
    return core::Err{ZenohError::Query(std::move(sent).error())};
  }
  return core::Unit{};
}

}  // namespace agent::bus
