// AgentRpcClient: calls an agent served on a bus key. Each call is one query
// through an RpcTransport; BusCallerTransport runs them over a bus session.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "agent/bus/rpc.hpp"
#include "bus/caller.hpp"
#include "bus/session.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "react/llm/response.hpp"
#include "react/tool/error.hpp"

namespace agent::bus {

using react::llm::response::StreamToken;

// One reply of a streamed call: its text, or the failure that ends the stream.
using ReplyItem = core::Result<std::string, ToolError>;
// Replies of a streamed call, in arrival order; ends after the last one.
using ReplyStream = core::rt::Receiver<ReplyItem>;

// How a client reaches the served agent. Shared by copies of a client and
// used from any number of tasks at once.
class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // The first reply's text; returns when the query is over.
  virtual core::rt::Task<core::Result<std::string, ToolError>> request(std::string request) = 0;
  // Every reply as it arrives (a channel of 32 fed by a task of its own).
  virtual core::rt::Task<core::Result<ReplyStream, ToolError>> request_stream(std::string request) = 0;
};

class BusCallerTransport : public RpcTransport {
 public:
  BusCallerTransport(std::string endpoint, ::bus::session::SessionHandle session);

  core::rt::Task<core::Result<std::string, ToolError>> request(std::string request) override;
  core::rt::Task<core::Result<ReplyStream, ToolError>> request_stream(std::string request) override;

 private:
  ::bus::caller::Caller caller_;
  std::string endpoint_;
  ::bus::session::SessionHandle session_;
};

// The tokens of a streamed run read from its replies: Text, ToolCall and
// Done, or one error that ends the stream. Dropping it drops the replies.
class RpcTokenStream {
 public:
  using Item = core::Result<StreamToken, ToolError>;

  explicit RpcTokenStream(ReplyStream replies) : replies_(std::move(replies)) {}
  RpcTokenStream(RpcTokenStream&&) noexcept = default;
  RpcTokenStream& operator=(RpcTokenStream&&) noexcept = default;

  // The next item, or nullopt once the stream has ended.
  core::rt::Task<std::optional<Item>> next();

 private:
  // Turns one reply into items (none when it is skipped).
  void read_reply(ReplyItem reply);

  ReplyStream replies_;
  std::deque<Item> pending_;
  bool ended_ = false;
};

class AgentRpcClient {
 public:
  // A client for `endpoint` over its own BusCallerTransport on `session`.
  AgentRpcClient(std::string endpoint, ::bus::session::SessionHandle session);
  AgentRpcClient(std::string endpoint, std::shared_ptr<RpcTransport> transport);

  const std::string& endpoint() const { return endpoint_; }
  const std::shared_ptr<RpcTransport>& transport() const { return transport_; }

  // One request, one response: the remote result (null when absent), or the
  // remote error text ("remote error" when it has none).
  core::rt::Task<core::Result<Value, ToolError>> invoke_rpc(std::string method, std::optional<std::string> task,
                                                            std::optional<std::string> tool_name,
                                                            std::optional<Value> args) const;
  // {"tools": [...]} from the served agent.
  core::rt::Task<core::Result<Value, ToolError>> list_tools() const;
  // The remote tool's result.
  core::rt::Task<core::Result<Value, ToolError>> call(std::string tool_name, Value args) const;
  // {"text": answer} from the served agent.
  core::rt::Task<core::Result<Value, ToolError>> llm_run(std::string task) const;
  // A streamed run as it arrives.
  core::rt::Task<core::Result<RpcTokenStream, ToolError>> stream_run_live(std::string task) const;
  // A streamed run collected into {"text": ..., "chunks": [...]}.
  core::rt::Task<core::Result<Value, ToolError>> stream_run(std::string task) const;

 private:
  std::string endpoint_;
  std::shared_ptr<RpcTransport> transport_;
};

}  // namespace agent::bus
