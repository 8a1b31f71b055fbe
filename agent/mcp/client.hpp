// McpClient: one connection to one Model Context Protocol server, over a
// child process's standard streams or over HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/mcp/http_transport.hpp"
#include "agent/mcp/protocol.hpp"
#include "agent/mcp/transport.hpp"
#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace agent::mcp::client {

using core::json::Value;
using http_transport::HttpTransport;
using http_transport::HttpTransportError;
using transport::StdioTransport;
using transport::TransportError;

class McpError {
 public:
  enum class Kind { Transport, Http, Protocol, Json, Server, InitializationFailed };

  static McpError Transport(TransportError e) { return McpError(Kind::Transport, std::move(e)); }
  static McpError Http(std::string text) { return McpError(Kind::Http, std::move(text)); }
  static McpError Protocol(std::string text) { return McpError(Kind::Protocol, std::move(text)); }
  static McpError Json(core::json::Error e) { return McpError(Kind::Json, e.display()); }
  static McpError Server(std::int32_t code, std::string message) {
    McpError e(Kind::Server, std::move(message));
    e.code_ = code;
    return e;
  }
  static McpError InitializationFailed(std::string text) {
    return McpError(Kind::InitializationFailed, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The transport error (Transport only).
  const TransportError* transport() const { return std::get_if<TransportError>(&payload_); }
  // The text: the detail of Http, Protocol, Json and InitializationFailed,
  // the message of Server.
  const std::string& text() const;
  std::int32_t code() const { return code_; }
  std::string display() const;
  bool operator==(const McpError&) const = default;

 private:
  template <class P>
  McpError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<TransportError, std::string> payload_;
  std::int32_t code_ = 0;
};

// The transport of one client, fixed for its lifetime.
class TransportBackend {
 public:
  static TransportBackend Stdio(std::unique_ptr<StdioTransport> t) { return TransportBackend(std::move(t)); }
  static TransportBackend Http(std::unique_ptr<HttpTransport> t) { return TransportBackend(std::move(t)); }

  StdioTransport* stdio() const {
    auto* p = std::get_if<std::unique_ptr<StdioTransport>>(&v_);
    return p ? p->get() : nullptr;
  }
  HttpTransport* http() const {
    auto* p = std::get_if<std::unique_ptr<HttpTransport>>(&v_);
    return p ? p->get() : nullptr;
  }
  // Puts `t` in place of the stdio transport; the old one is returned.
  std::unique_ptr<StdioTransport> replace_stdio(std::unique_ptr<StdioTransport> t) {
    auto& held = std::get<std::unique_ptr<StdioTransport>>(v_);
    std::swap(held, t);
    return t;
  }

 private:
  template <class T>
  explicit TransportBackend(T t) : v_(std::move(t)) {}
  std::variant<std::unique_ptr<StdioTransport>, std::unique_ptr<HttpTransport>> v_;
};

// The backend and the lock that makes each exchange exclusive. The lock is
// made at the first exchange, so making a client starts no runtime.
class TransportSlot {
 public:
  explicit TransportSlot(TransportBackend backend)
      : backend_(std::move(backend)),
        generation_(core::rt::fork_generation()),
        stirred_(backend_.stdio() ? std::make_shared<core::rt::Wake>(core::rt::context()) : nullptr),
        server_(backend_.stdio() ? backend_.stdio()->child() : nullptr) {}

  // Made before a fork this process came out of: its pipes, its lock and its
  // waits belong to the parent's runtime, which never runs here.
  bool stale() const { return generation_ != core::rt::fork_generation(); }
  const TransportBackend& backend() const { return backend_; }
  // Set (stdio only) when the server's output may hold something no call
  // will read: the watcher of an initialized client waits on it.
  const std::shared_ptr<core::rt::Wake>& stirred() const { return stirred_; }

  // The end of the stdio server (see StdioTransport::server_end), without
  // the lock of the transport: for the health report.
  std::optional<std::string> server_end() const {
    std::shared_ptr<StdioTransport::Child> server;
    {
      std::lock_guard lock(server_mutex_);
      server = server_;
    }
    if (!server) return std::nullopt;
    return transport::server_end(*server);
  }
  // Number of the stdio transport in place: 0 for the first, one more for
  // each that replaced it. Read and changed under the lock.
  std::uint64_t serial() const { return serial_; }

  class Guard {
   public:
    Guard(core::rt::AsyncMutex::Guard g, TransportBackend* b) : g_(std::move(g)), b_(b) {}
    TransportBackend* operator->() { return b_; }

   private:
    core::rt::AsyncMutex::Guard g_;
    TransportBackend* b_;
  };

  core::rt::Task<Guard> lock() {
    std::call_once(once_, [this] { mutex_.emplace(); });
    // Free and nobody in line: taken at once, without a round through the runtime.
    if (auto held = mutex_->try_lock()) co_return Guard(std::move(held), &backend_);
    co_return Guard(co_await mutex_->lock(), &backend_);
  }

  // Puts a new stdio transport in place, for the holder of `guard`; the old
  // one is returned (its server has ended).
  std::unique_ptr<StdioTransport> replace_stdio(Guard& guard, std::unique_ptr<StdioTransport> t) {
    std::shared_ptr<StdioTransport::Child> server = t->child();
    auto old = guard->replace_stdio(std::move(t));
    {
      std::lock_guard lock(server_mutex_);
      server_ = std::move(server);
    }
    ++serial_;
    return old;
  }

 private:
  TransportBackend backend_;
  std::uint64_t generation_;
  std::shared_ptr<core::rt::Wake> stirred_;
  // The process of the stdio transport in place, for server_end.
  mutable core::sync::Mutex server_mutex_;
  std::shared_ptr<StdioTransport::Child> server_;
  std::uint64_t serial_ = 0;
  std::once_flag once_;
  std::optional<core::rt::AsyncMutex> mutex_;
};

class ConnectionState {
 public:
  enum class Kind { Disconnected, Connected, Reconnecting, Failed };

  static ConnectionState Disconnected() { return {Kind::Disconnected, {}}; }
  static ConnectionState Connected() { return {Kind::Connected, {}}; }
  static ConnectionState Reconnecting() { return {Kind::Reconnecting, {}}; }
  static ConnectionState Failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "disconnected", "connected", "reconnecting", "failed".
  const char* name() const;
  bool operator==(const ConnectionState&) const = default;

 private:
  ConnectionState(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

using Instant = std::chrono::steady_clock::time_point;

struct McpHealthStatus {
  ConnectionState state = ConnectionState::Disconnected();
  bool initialized = false;
  std::optional<Instant> last_ping;
  std::optional<std::string> last_error;
  std::uint32_t restart_count = 0;
  std::optional<std::chrono::steady_clock::duration> idle_duration;

  // The health report: "state" (+ "error" when failed), "initialized",
  // "last_ping", "last_error", "restart_count", "idle_duration".
  Value to_value() const;
};

// Limits of the wait for a response on the child-process transport.
inline constexpr std::size_t kMaxNonResponseLines = 10000;

class McpClient : public std::enable_shared_from_this<McpClient> {
 public:
  template <class T>
  using Task = core::rt::Task<T>;
  template <class T>
  using Result = core::Result<T, McpError>;

  // A client over `backend` in its initial state; sends nothing.
  static std::shared_ptr<McpClient> create(TransportBackend backend);
  // Starts `command` with `args` as the server process. Once that process has
  // ended (exited or killed), every call fails naming that end, and the
  // health report says "failed" with that text, unless respawn_ended_server
  // was asked for.
  static Task<Result<std::shared_ptr<McpClient>>> spawn(std::string command, std::vector<std::string> args);
  // Over stdio: from now on a call that finds the server process ended starts
  // it again and repeats the handshake before its request (once per call; a
  // failure of either fails the call and leaves the next call to try again).
  // Counted as a restart. An agent's tools ask for this.
  void respawn_ended_server() { respawn_.store(true); }
  // A client on the HTTP transport for `url`.
  static std::shared_ptr<McpClient> connect_http(std::string url);

  // One request and its response (matched by id on the child-process transport).
  // A call cancelled (or whose `cancel` is tripped) while it waits for the
  // transport sends nothing and ends as cancelled. A request of the server
  // that arrives while the call waits for its response is answered at once.
  // Over HTTP, a request that named a session and was refused with 404 or 400
  // sets up a new session and is sent once more (a server that restarted
  // knows none of its old sessions); a server that gave no session id is
  // never asked again.
  Task<Result<protocol::JsonRpcResponse>> call(std::string method, std::optional<Value> params,
                                               const core::rt::CancelToken* cancel = nullptr);
  // One notification; nothing is read.
  Task<core::Status<McpError>> notify(std::string method, std::optional<Value> params);

  // The handshake. Over stdio, from then on a request the server sends while
  // no call reads is answered at once too (see start_watcher).
  Task<Result<protocol::ServerCapabilities>> initialize();
  Task<Result<std::vector<protocol::ToolDefinition>>> list_tools();
  Task<Result<Value>> call_tool(std::string name, Value arguments, const core::rt::CancelToken* cancel = nullptr);
  static Result<Value> parse_tool_call_result(Value result);

  Task<std::vector<protocol::McpPrompt>> list_prompts();
  Task<Result<std::vector<protocol::McpResource>>> list_resources();
  Task<Result<protocol::ReadResourceResult>> read_resource(std::string uri);
  Task<Result<protocol::ServerCapabilities>> restart();
  McpHealthStatus health_status() const;

  // Snapshots of the client's fields.
  std::optional<protocol::ServerCapabilities> capabilities() const;
  ConnectionState state() const;
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }
  std::uint32_t restart_count() const { return restart_count_.load(); }
  std::uint64_t next_id() const { return next_id_.load(); }

  explicit McpClient(TransportBackend backend);
  ~McpClient();

 private:
  // The error of every exchange on a transport made before a fork.
  McpError stale_error() const;
  // Takes the reply to "initialize": the server's capabilities, kept; the
  // client is then initialized and connected.
  Result<protocol::ServerCapabilities> accept_handshake(protocol::JsonRpcResponse response);
  // A new HTTP session, for a caller that holds the transport: the handshake
  // of `initialize` ("initialize" without a session id, then
  // "notifications/initialized"). Counted as a restart.
  Task<core::Status<McpError>> renew_session(HttpTransport& http);

  // The "initialize" request of a restart (a renewed session, a new process).
  protocol::JsonRpcRequest handshake_request();
  // Records a restart that failed with `e` in the health report; `e` back.
  McpError restart_failed(McpError e);

  // Starts the server process anew for a caller that holds the transport,
  // whose server ended with `end`: a new process, the handshake on it, and
  // the new transport in place of the old. Counted as a restart.
  Task<core::Status<McpError>> respawn_server(TransportSlot::Guard& guard, std::string end);

  // Over stdio, once initialized: starts the task that answers what the
  // server sends while no call reads (once per client).
  void start_watcher();

  void set_state(ConnectionState s);
  void set_last_error(std::optional<std::string> e);

  std::shared_ptr<TransportSlot> transport_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable core::sync::Mutex capabilities_mutex_;
  std::optional<protocol::ServerCapabilities> capabilities_;
  mutable core::sync::Mutex state_mutex_;
  ConnectionState state_ = ConnectionState::Disconnected();
  mutable core::sync::Mutex last_ping_mutex_;
  std::optional<Instant> last_ping_;
  mutable core::sync::Mutex last_error_mutex_;
  std::optional<std::string> last_error_;
  mutable core::sync::Mutex last_activity_mutex_;
  std::optional<Instant> last_activity_;
  std::atomic<std::uint32_t> restart_count_{0};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> watching_{false};
  core::rt::JoinHandle<void> watcher_;
  // The server's program and arguments (stdio), for respawn_server.
  std::string command_;
  std::vector<std::string> args_;
  std::atomic<bool> respawn_{false};
};

}  // namespace agent::mcp::client
