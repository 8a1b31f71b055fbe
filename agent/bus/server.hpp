// AgentCallableServer: serves one agent on one bus key. Every query on the key
// is one agent RPC call, handled in a task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent/agentic.hpp"
#include "agent/bus/rpc.hpp"
#include "agent/error.hpp"
#include "bus/error.hpp"
#include "bus/session.hpp"
#include "bus/zenoh.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace agent::bus {

using ::agent::agent::agentic::Agent;
using ::agent::error::AgentError;
using ::bus::error::ZenohError;

// The target of the server's log records.
inline constexpr const char* kLogTarget = "agent::bus";

// How long a streamed run may keep its query: the layer's default query
// time-out, after which a querier that uses it no longer listens.
inline constexpr std::chrono::milliseconds kDefaultStreamLimit{10000};

// The largest request payload served; a larger one is answered with an error
// reply without being read.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{32} << 20;

class AgentCallableServer {
 public:
  // Touches nothing on the bus until `start`. Each served run works on a copy
  // of `agent` made at the call, so it starts from the agent's session as it
  // then stands and never writes to it; the Python binding serves a copy made
  // when serving began: its configuration, tools, skills and session stay as
  // they were then, while its hook and plugin registries, resilience state and
  // metrics are shared with the Python agent.
  AgentCallableServer(std::string endpoint, ::bus::session::SessionHandle session, std::shared_ptr<const Agent> agent);
  AgentCallableServer(const AgentCallableServer&) = delete;
  AgentCallableServer& operator=(const AgentCallableServer&) = delete;
  // Stops serving: the listener is aborted, which undeclares the queryable.
  // Query tasks already running finish their queries.
  ~AgentCallableServer();

  // Declares the queryable and starts the listener. Fails with
  // Bus("server already started") on a second call, or Bus(the layer's text).
  core::rt::Task<core::Status<AgentError>> start();

  const std::string& endpoint() const { return endpoint_; }
  bool is_started() const { return started_.load(); }

  // Upper bound on the life of one streamed run (default kDefaultStreamLimit);
  // a run still going then has lost its querier and is ended. Set before start.
  void set_stream_limit(std::chrono::milliseconds limit) { stream_limit_ = limit; }

 private:
  std::string endpoint_;
  ::bus::session::SessionHandle session_;
  std::shared_ptr<const Agent> agent_;
  std::optional<core::rt::JoinHandle<void>> listener_;
  std::atomic<bool> started_{false};
  std::chrono::milliseconds stream_limit_ = kDefaultStreamLimit;
};

// One query: reads the request and answers it (a streamed run answers with
// events, bounded by `stream_limit`; a run cut there ends with an error
// reply). An undecodable or unreadable request gets no reply and gives the
// error; one over kMaxRequestBytes gets an error reply.
core::rt::Task<core::Status<ZenohError>> handle_incoming_query(
    std::shared_ptr<::bus::zenoh::IncomingQuery> query, std::string endpoint, std::shared_ptr<const Agent> agent,
    std::chrono::milliseconds stream_limit = kDefaultStreamLimit);

// Every method but the streamed run; failures are written into the response.
// A run (as a streamed one) works on a copy of `agent` and leaves its session
// as it was.
core::rt::Task<AgentRpcResponse> handle_rpc_request(AgentRpcRequest request, const Agent& agent);

// Writes, encodes and sends one response on `endpoint`; one too large for the
// bus is answered with a failure response that says so.
core::Status<ZenohError> reply_response(const ::bus::zenoh::IncomingQuery& query, const std::string& endpoint,
                                        const AgentRpcResponse& response);

}  // namespace agent::bus
