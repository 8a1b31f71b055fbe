#include "agent/mcp/client.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/log.hpp"

namespace agent::mcp::client {

using core::Err;
using protocol::JsonRpcResponse;
using protocol::ServerCapabilities;

namespace {

constexpr const char* kTarget = "agent::mcp::client";

// Only a JSON integer of the same value matches a request id.
bool id_matches(const Value& id, std::uint64_t want) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() == want;
  if (id.is_number_integer()) {
    auto n = id.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == want;
  }
  return false;
}

// The parameters of the "initialize" request.
Value handshake_params() {
  return Value{
      // Only what the client answers: roots (it has none).
      {"capabilities", {{"roots", {{"listChanged", true}}}}},
      {"clientInfo", {{"name", "velkora-agent"}, {"version", "1.0.0"}}},
      {"protocolVersion", "2025-03-26"},
  };
}

// A notification of the client: no "params" member when there are none
// (never "params": null).
Value notification(std::string method, std::optional<Value> params) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  if (params) message["params"] = std::move(*params);
  return message;
}

// `response`, when it carries the outcome of request `method` (a result or
// an error); else the failure of that request. A reply that brought only a
// notification or a request of the server, or an answer without either, is
// no outcome: taken for an empty result it would read as "no tools", or as a
// server that offers nothing.
McpClient::Result<JsonRpcResponse> with_outcome(JsonRpcResponse response, std::string_view method) {
  if (response.result || response.error) return response;
  return Err{McpError::Protocol(fmt::format("No result in response: the reply to {} ended without a result", method))};
}

// The response an HTTP exchange brought back for request `method`, or why
// there is none.
McpClient::Result<JsonRpcResponse> read_http_reply(const core::Result<std::string, HttpTransportError>& body,
                                                   std::string_view method) {
  if (!body.ok()) return Err{McpError::Http(body.error().display())};
  auto response = protocol::read_response(body.value());
  if (!response.ok()) {
    return Err{McpError::Protocol(fmt::format("HTTP response parse error: {}", response.error().display()))};
  }
  return with_outcome(std::move(response).value(), method);
}

// Whether a server refused a request as naming a session it does not know:
// 404 is the protocol's answer; servers built on the common TypeScript
// pattern answer 400 with a message that the session id is missing, invalid
// or unknown ("Bad Request: No valid session ID provided", "Bad Request:
// Missing session ID", "Mcp-Session-Id header is required"). Any other 400
// refused the request itself, which the server may have acted on ("booking
// session 12 full"): it is not sent again.
bool session_refused(const HttpTransportError& e) {
  if (e.status() == 404) return true;
  if (e.status() != 400) return false;
  std::string message = e.server_message();
  for (char& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view word) { return message.find(word) != std::string::npos; };
  // The message names the session id itself, or a session as unknown.
  const bool names_id = has("session id") || has("session-id") || has("session_id") || has("sessionid");
  const bool unknown_session =
      has("unknown session") || has("no such session") || has("session not found") || has("invalid session");
  if (!names_id && !unknown_session) return false;
  if (unknown_session) return true;
  for (std::string_view word : {"missing", "invalid", "unknown", "no valid", "not valid", "not found", "expired",
                                "required", "not provided", "no session", "terminated"}) {
    if (has(word)) return true;
  }
  return false;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// Whether `response`, read from `text`, is no response but a request of the
// server (it reads as a response with neither result nor error); then the
// line that answers it.
std::optional<std::string> answer_if_request(std::string_view text,
                                             const protocol::ReadResult<JsonRpcResponse>& response) {
  if (response.ok() && (response.value().result || response.value().error)) return std::nullopt;
  auto answer = protocol::answer_server_request(text);
  if (!answer) return std::nullopt;
  TVKO_DEBUG(kTarget, "[MCP] answering a request of the server: {}", core::json::to_string((*answer)["id"]));
  return core::json::to_string(*answer);
}

// Wakes the watcher when a reader lets go of the transport with bytes it did
// not take (a request of the server read along with a response raises no
// event on the pipe any more) or with lines the server has not taken yet.
class StirIfBuffered {
 public:
  StirIfBuffered(StdioTransport& stdio, const std::shared_ptr<core::rt::Wake>& stirred)
      : stdio_(stdio), stirred_(stirred) {}
  ~StirIfBuffered() {
    if (stirred_ && (stdio_.buffered() || stdio_.unwritten() > 0)) stirred_->notify();
  }

 private:
  StdioTransport& stdio_;
  const std::shared_ptr<core::rt::Wake>& stirred_;
};

// The most lines the watcher reads in one turn before it lets a call in.
constexpr std::size_t kWatchLinesPerTurn = 256;

// Answers a request of the server read from the transport, if `text` is one:
// queued behind what is unwritten, never waited for. Whether it was one.
bool answer_if_request(StdioTransport& stdio, std::string_view text,
                       const protocol::ReadResult<JsonRpcResponse>& response) {
  auto answer = answer_if_request(text, response);
  if (!answer) return false;
  stdio.answer(std::move(*answer));
  return true;
}

// The watcher of a stdio client: waits (holding nothing of the client) until
// the server's output is readable, its input takes the lines that wait for
// it, or a call left bytes in the buffer; then takes the transport's lock
// when no call holds it, writes what the server takes, reads every whole line
// already there without waiting for more, answers the server's requests
// (notifications and responses nobody waits for are dropped, as a call drops
// them), sets up its next waits and lets go. A call in progress reads and
// writes itself; the watcher touches the transport only while it holds the
// lock. Once the server's output has ended it settles the server's end and
// sets up no wait on that transport (the next call reports the end); a
// transport put in its place
// wakes it. It ends when the client goes.
core::rt::Task<void> watch(std::weak_ptr<TransportSlot> weak, std::shared_ptr<core::rt::Wake> stirred) {
  // Whether a wait on either pipe is set up; their handlers hold nothing of
  // the transport, which may be gone (and the wait cancelled) when they run.
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto writing = std::make_shared<std::atomic<bool>>(false);
  // The serial of a transport whose output ended, once seen.
  std::optional<std::uint64_t> ended;
  for (;;) {
    {
      auto slot = weak.lock();
      if (!slot || slot->stale()) co_return;
      auto guard = co_await slot->lock();
      StdioTransport* stdio = guard->stdio();
      if (ended != slot->serial()) {
        ended.reset();
        for (std::size_t count = 0;; ++count) {
          if (count == kWatchLinesPerTurn) {
            stirred->notify();  // more may be there: another turn, after the calls in line
            break;
          }
          if (stdio->unwritten() > 0) {
            auto flushed = stdio->flush_now();
            if (!flushed.ok()) TVKO_DEBUG(kTarget, "[MCP] answers not written: {}", flushed.error().display());
          }
          auto now = stdio->read_line_now();
          if (!now.ok()) {
            TVKO_DEBUG(kTarget, "[MCP] dropped a line of the server: {}", now.error().display());
            continue;
          }
          if (now.value().kind == StdioTransport::Now::Kind::Later) break;
          if (now.value().kind == StdioTransport::Now::Kind::Ended) {
            ended = slot->serial();  // left for the next call
            break;
          }
          std::string_view text = strip_line_end(now.value().line);
          if (text.empty()) continue;
          auto response = protocol::read_response(text);
          if (answer_if_request(*stdio, text, response)) continue;
          if (response.ok()) {
            TVKO_DEBUG(kTarget, "[MCP] dropped a response nobody waits for: id={}",
                       core::json::to_string(response.value().id));
          }
        }
        if (ended) {
          // Seen with no call under way: the server's end is settled now (a
          // process that closed its output and runs on is stopped, a
          // launcher's zombie reaped), so that the health report and an
          // agent's next call know of it.
          auto settling = stdio->output_ended();
          co_await std::move(settling);
        }
      }
      if (!ended) {
        if (stdio->unwritten() > 0) {
          auto flushed = stdio->flush_now();
          if (!flushed.ok()) TVKO_DEBUG(kTarget, "[MCP] answers not written: {}", flushed.error().display());
        }
        if (!reading->exchange(true)) {
          stdio->when_readable([reading, stirred](const boost::system::error_code&) {
            reading->store(false);
            stirred->notify();
          });
        }
        if (stdio->unwritten() > 0 && !writing->exchange(true)) {
          stdio->when_writable([writing, stirred](const boost::system::error_code&) {
            writing->store(false);
            stirred->notify();
          });
        }
        // Bytes that came before the wait was set up may raise no event.
        if (stdio->buffered() || stdio->readable_now()) stirred->notify();
      }
    }
    co_await stirred->wait();
  }
}

// One request and its response over stdio, for a caller that holds the
// transport. The server's requests that come meanwhile are answered; they do
// not count as lines other than responses.
core::rt::Task<McpClient::Result<JsonRpcResponse>> stdio_exchange(StdioTransport& stdio,
                                                                   protocol::JsonRpcRequest request) {
  const std::uint64_t id = request.id;
  std::string line;
  try {
    line = request.to_line();
  } catch (const std::exception& e) {
    co_return Err{McpError::Json(core::json::Error{e.what()})};
  }
  StdioTransport::Sent where;
  auto send = stdio.send(std::move(line), &where);
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return Err{McpError::Transport(std::move(sent).error())};
  // However the call ends (its response, a failure, cancelled, timed out),
  // what the server has not begun to read of its request is taken back: a
  // given-up call leaves nothing queued behind.
  struct Withdraw {
    StdioTransport& stdio;
    const StdioTransport::Sent& where;
    ~Withdraw() { stdio.withdraw(where); }
  } withdraw{stdio, where};

  for (std::size_t count = 1;;) {
    if (count > kMaxNonResponseLines) {
      co_return Err{McpError::Protocol(fmt::format("Exceeded {} non-response lines waiting for request id={} method={}",
                                                   kMaxNonResponseLines, id, request.method))};
    }
    auto read = co_await stdio.read_line();
    if (!read.ok()) co_return Err{McpError::Transport(std::move(read).error())};
    std::string_view text = strip_line_end(read.value());
    if (text.empty()) {
      ++count;
      continue;
    }
    auto response = protocol::read_response(text);
    // A request of the server is answered at once, also while ours waits:
    // a server may ask before it replies, and ask many times before it reads.
    if (answer_if_request(stdio, text, response)) continue;
    if (!response.ok()) {
      // Our response, but unreadable: waiting on would wait for ever.
      if (auto raw = protocol::top_level_member(text, "id")) {
        auto reply_id = core::json::parse(*raw);
        if (reply_id.ok() && id_matches(reply_id.value(), id)) {
          co_return Err{McpError::Json(std::move(response).error())};
        }
      }
      ++count;
      continue;  // log output, partial JSON, anything else
    }
    if (id_matches(response.value().id, id)) {
      auto outcome = with_outcome(std::move(response).value(), request.method);
      co_return outcome;
    }
    ++count;
  }
}

// One notification over stdio, for a caller that holds the transport.
core::rt::Task<core::Status<McpError>> stdio_notify(StdioTransport& stdio, Value message) {
  std::string line;
  try {
    line = core::json::to_string(message);
  } catch (const std::exception& e) {
    co_return Err{McpError::Json(core::json::Error{e.what()})};
  }
  auto send = stdio.send(std::move(line));
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return Err{McpError::Transport(std::move(sent).error())};
  co_return core::ok();
}

}  // namespace

// ---- errors and states ------------------------------------------------------------

const std::string& McpError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string McpError::display() const {
  switch (kind_) {
    case Kind::Transport: return "Transport error: " + std::get<TransportError>(payload_).display();
    case Kind::Http: return "HTTP transport error: " + text();
    case Kind::Protocol: return "Protocol error: " + text();
    case Kind::Json: return "JSON error: " + text();
    case Kind::Server: return fmt::format("Server error: {} {}", code_, text());
    case Kind::InitializationFailed: return "Initialization failed: " + text();
  }
  return {};
}

const char* ConnectionState::name() const {
  switch (kind_) {
    case Kind::Disconnected: return "disconnected";
    case Kind::Connected: return "connected";
    case Kind::Reconnecting: return "reconnecting";
    case Kind::Failed: return "failed";
  }
  return "";
}

Value McpHealthStatus::to_value() const {
  using Seconds = std::chrono::duration<double>;
  Value v = Value::object();
  v["state"] = state.name();
  if (state.kind() == ConnectionState::Kind::Failed) v["error"] = state.text();
  v["initialized"] = initialized;
  v["last_ping"] = last_ping ? Value(Seconds(std::chrono::steady_clock::now() - *last_ping).count()) : Value();
  v["last_error"] = last_error ? Value(*last_error) : Value();
  v["restart_count"] = restart_count;
  v["idle_duration"] = idle_duration ? Value(Seconds(*idle_duration).count()) : Value();
  return v;
}

// ---- construction -------------------------------------------------------------------

McpClient::McpClient(TransportBackend backend)
    : transport_(std::make_shared<TransportSlot>(std::move(backend))) {}

McpClient::~McpClient() {
  if (!transport_->stale()) return;
  // Destroying it here would run the parent's runtime code on locks that
  // threads gone with the fork may hold: close the pipes and leave the rest
  // (the watcher, a task of the parent's runtime, never runs here).
  if (StdioTransport* stdio = transport_->backend().stdio()) stdio->close_after_fork();
  new core::rt::JoinHandle<void>(std::move(watcher_));  // leaked on purpose
  new std::shared_ptr<TransportSlot>(std::move(transport_));  // leaked on purpose
}

McpError McpClient::stale_error() const {
  static constexpr const char* kText = "client created before fork: make a new client in this process";
  if (transport_->backend().stdio() != nullptr) return McpError::Transport(TransportError::Io(kText));
  return McpError::Http(kText);
}

std::shared_ptr<McpClient> McpClient::create(TransportBackend backend) {
  return std::make_shared<McpClient>(std::move(backend));
}

std::shared_ptr<McpClient> McpClient::connect_http(std::string url) {
  return create(TransportBackend::Http(std::make_unique<HttpTransport>(std::move(url))));
}

core::rt::Task<McpClient::Result<std::shared_ptr<McpClient>>> McpClient::spawn(std::string command,
                                                                              std::vector<std::string> args) {
  auto started = StdioTransport::start(command, args);
  if (!started.ok()) co_return Err{McpError::Transport(std::move(started).error())};
  auto client = create(TransportBackend::Stdio(std::move(started).value()));
  client->command_ = std::move(command);
  client->args_ = std::move(args);
  co_return client;
}

// ---- fields ------------------------------------------------------------------------

std::optional<ServerCapabilities> McpClient::capabilities() const {
  std::lock_guard lock(capabilities_mutex_);
  return capabilities_;
}

ConnectionState McpClient::state() const {
  // A stdio server that has ended fails the client, whatever came before;
  // the text is that of the calls that meet the end.
  if (auto end = transport_->server_end()) {
    return ConnectionState::Failed(McpError::Transport(TransportError::Io(std::move(*end))).display());
  }
  std::lock_guard lock(state_mutex_);
  return state_;
}

void McpClient::set_state(ConnectionState s) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(s);
}

void McpClient::set_last_error(std::optional<std::string> e) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(e);
}

McpHealthStatus McpClient::health_status() const {
  McpHealthStatus h;
  h.state = state();
  h.initialized = initialized();
  {
    std::lock_guard lock(last_ping_mutex_);
    h.last_ping = last_ping_;
  }
  {
    std::lock_guard lock(last_error_mutex_);
    h.last_error = last_error_;
  }
  h.restart_count = restart_count_.load();
  {
    std::lock_guard lock(last_activity_mutex_);
    if (last_activity_) h.idle_duration = std::chrono::steady_clock::now() - *last_activity_;
  }
  return h;
}

// ---- requests ------------------------------------------------------------------------

core::rt::Task<McpClient::Result<JsonRpcResponse>> McpClient::call(std::string method, std::optional<Value> params,
                                                                    const core::rt::CancelToken* cancel) {
  auto self = shared_from_this();
  const std::uint64_t id = next_id_.fetch_add(1);
  protocol::JsonRpcRequest request;
  request.id = id;
  request.method = method;
  request.params = std::move(params);

  if (transport_->stale()) co_return Err{stale_error()};
  auto guard = co_await transport_->lock();
  // The lock may come in the same breath as the cancellation: whichever came
  // first, a cancelled caller passes the transport on unused.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if ((cancel != nullptr && cancel->cancelled()) || state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  TVKO_DEBUG(kTarget, "[MCP] request id={} method={}", id, method);

  if (StdioTransport* stdio = guard->stdio()) {
    if (respawn_.load()) {
      if (auto end = stdio->server_end()) {
        auto respawning = respawn_server(guard, std::move(*end));
        auto respawned = co_await std::move(respawning);
        if (!respawned.ok()) co_return Err{std::move(respawned).error()};
        stdio = guard->stdio();
      }
    }
    StirIfBuffered stir(*stdio, transport_->stirred());
    auto exchanging = stdio_exchange(*stdio, std::move(request));
    co_return co_await std::move(exchanging);
  }

  HttpTransport* http = guard->http();
  // Whether this request names a session (a handshake never does).
  const bool named_session = method != "initialize" && http->session_id().has_value();
  auto send = http->send(request.to_value());
  auto body = co_await std::move(send);
  if (!body.ok() && named_session && session_refused(body.error())) {
    // The server no longer knows the session (it restarted, or let the
    // session go): a new one is set up, still holding the transport, and the
    // request goes once more, in it.
    TVKO_INFO(kTarget, "[MCP] server refused the session ({}); starting a new one", body.error().text());
    auto renewing = renew_session(*http);
    auto renewed = co_await std::move(renewing);
    if (!renewed.ok()) {
      co_return Err{McpError::Http(fmt::format("{}: session not known to the server (HTTP {}); renewing it failed: {}",
                                               body.error().display(), body.error().status(),
                                               renewed.error().display()))};
    }
    auto again = http->send(request.to_value());
    body = co_await std::move(again);
  }
  co_return read_http_reply(body, method);
}

core::rt::Task<core::Status<McpError>> McpClient::notify(std::string method, std::optional<Value> params) {
  auto self = shared_from_this();
  Value message = notification(method, std::move(params));

  if (transport_->stale()) co_return Err{stale_error()};
  auto guard = co_await transport_->lock();
  TVKO_DEBUG(kTarget, "[MCP] notification method={}", method);
  if (StdioTransport* stdio = guard->stdio()) {
    StirIfBuffered stir(*stdio, transport_->stirred());
    auto notifying = stdio_notify(*stdio, std::move(message));
    co_return co_await std::move(notifying);
  }
  auto send = guard->http()->send(std::move(message));
  auto body = co_await std::move(send);
  if (!body.ok()) co_return Err{McpError::Http(body.error().display())};
  co_return core::ok();
}

core::rt::Task<McpClient::Result<ServerCapabilities>> McpClient::initialize() {
  auto self = shared_from_this();
  if (initialized()) co_return Err{McpError::InitializationFailed("Already initialized")};

  auto request = call("initialize", handshake_params());
  auto called = co_await std::move(request);
  if (!called.ok()) {
    McpError e = std::move(called).error();
    const std::string text = e.display();
    set_state(ConnectionState::Failed(text));
    set_last_error(text);
    co_return Err{std::move(e)};
  }
  auto caps = accept_handshake(std::move(called).value());
  if (!caps.ok()) co_return Err{std::move(caps).error()};

  auto notice = notify("notifications/initialized", std::nullopt);
  auto notified = co_await std::move(notice);
  if (!notified.ok()) co_return Err{std::move(notified).error()};
  start_watcher();
  co_return std::move(caps).value();
}

void McpClient::start_watcher() {
  if (transport_->backend().stdio() == nullptr || transport_->stale()) return;
  if (watching_.exchange(true)) return;
  // An entry: whatever task initialized the client, the watcher is nested in
  // none of them and outlives them.
  watcher_ = core::rt::spawn_entry(watch(std::weak_ptr<TransportSlot>(transport_), transport_->stirred()));
}

McpClient::Result<ServerCapabilities> McpClient::accept_handshake(JsonRpcResponse response) {
  if (response.error) return Err{McpError::InitializationFailed(response.error->message)};

  Value caps_value = Value{{"prompts", false}, {"resources", false}, {"tools", false}};
  if (response.result && response.result->is_object()) {
    auto it = response.result->find("capabilities");
    if (it != response.result->end()) caps_value = *it;
  }
  auto caps = protocol::read_capabilities(caps_value);
  if (!caps.ok()) return Err{McpError::Protocol(caps.error().display())};

  {
    std::lock_guard lock(capabilities_mutex_);
    capabilities_ = caps.value();
  }
  initialized_.store(true, std::memory_order_release);
  set_state(ConnectionState::Connected());
  return std::move(caps).value();
}

protocol::JsonRpcRequest McpClient::handshake_request() {
  protocol::JsonRpcRequest request;
  request.id = next_id_.fetch_add(1);
  request.method = "initialize";
  request.params = handshake_params();
  return request;
}

McpError McpClient::restart_failed(McpError e) {
  const std::string text = e.display();
  set_state(ConnectionState::Failed(text));
  set_last_error(text);
  return e;
}

core::rt::Task<core::Status<McpError>> McpClient::renew_session(HttpTransport& http) {
  auto self = shared_from_this();
  restart_count_.fetch_add(1);
  auto send = http.send(handshake_request().to_value());
  auto body = co_await std::move(send);
  auto response = read_http_reply(body, "initialize");
  if (!response.ok()) co_return Err{restart_failed(std::move(response).error())};
  auto caps = accept_handshake(std::move(response).value());
  if (!caps.ok()) co_return Err{restart_failed(std::move(caps).error())};

  auto notify = http.send(notification("notifications/initialized", std::nullopt));
  auto notified = co_await std::move(notify);
  if (!notified.ok()) co_return Err{restart_failed(McpError::Http(notified.error().display()))};
  set_last_error(std::nullopt);
  co_return core::ok();
}

core::rt::Task<core::Status<McpError>> McpClient::respawn_server(TransportSlot::Guard& guard, std::string end) {
  auto self = shared_from_this();
  restart_count_.fetch_add(1);
  TVKO_INFO(kTarget, "[MCP] server {} ended ({}); starting it again", command_, end);
  auto fail = [this](McpError e) {
    TVKO_WARN(kTarget, "[MCP] server {} could not be started again: {}", command_, e.display());
    return Err{restart_failed(std::move(e))};
  };
  auto started = StdioTransport::start(command_, args_);
  if (!started.ok()) co_return fail(McpError::Transport(std::move(started).error()));
  // The handshake on the new process; it takes the old one's place only once
  // the handshake is through (a failed start is dropped, and stopped, here).
  std::unique_ptr<StdioTransport> fresh = std::move(started).value();
  auto exchanging = stdio_exchange(*fresh, handshake_request());
  auto response = co_await std::move(exchanging);
  if (!response.ok()) co_return fail(std::move(response).error());
  auto caps = accept_handshake(std::move(response).value());
  if (!caps.ok()) co_return fail(std::move(caps).error());
  auto notify = stdio_notify(*fresh, notification("notifications/initialized", std::nullopt));
  auto notified = co_await std::move(notify);
  if (!notified.ok()) co_return fail(std::move(notified).error());
  transport_->replace_stdio(guard, std::move(fresh));
  set_last_error(std::nullopt);
  // The watcher (if any) sets up its waits on the new transport.
  if (transport_->stirred()) transport_->stirred()->notify();
  start_watcher();
  co_return core::ok();
}

core::rt::Task<McpClient::Result<std::vector<protocol::ToolDefinition>>> McpClient::list_tools() {
  auto self = shared_from_this();
  auto request = call("tools/list", std::nullopt);
  auto called = co_await std::move(request);
  if (!called.ok()) co_return Err{std::move(called).error()};
  const JsonRpcResponse& response = called.value();
  if (response.error) co_return Err{McpError::Server(response.error->code, response.error->message)};

  Value list = Value::array();
  if (response.result && response.result->is_object()) {
    auto it = response.result->find("tools");
    if (it != response.result->end()) list = *it;
  }
  auto tools = protocol::read_tools(list);
  if (!tools.ok()) co_return Err{McpError::Protocol(tools.error().display())};
  co_return std::move(tools).value();
}

core::rt::Task<McpClient::Result<Value>> McpClient::call_tool(std::string name, Value arguments,
                                                              const core::rt::CancelToken* cancel) {
  auto self = shared_from_this();
  Value params = Value::object();
  params["arguments"] = std::move(arguments);
  params["name"] = std::move(name);
  auto request = call("tools/call", std::move(params), cancel);
  auto called = co_await std::move(request);
  if (!called.ok()) co_return Err{std::move(called).error()};
  JsonRpcResponse response = std::move(called).value();
  if (response.error) co_return Err{McpError::Server(response.error->code, response.error->message)};
  if (!response.result) co_return Err{McpError::Protocol("No result in response")};
  co_return parse_tool_call_result(std::move(*response.result));
}

McpClient::Result<Value> McpClient::parse_tool_call_result(Value result) {
  if (!result.is_object()) return result;
  auto flag = result.find("isError");
  if (flag == result.end() || !flag->is_boolean() || !flag->get<bool>()) return result;

  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& element : *content) {
      if (!element.is_object()) continue;
      auto text = element.find("text");
      if (text != element.end() && text->is_string()) return Err{McpError::Protocol(text->get<std::string>())};
    }
  }
  auto error = result.find("error");
  if (error != result.end() && error->is_string()) return Err{McpError::Protocol(error->get<std::string>())};
  return Err{McpError::Protocol("MCP tool call returned isError=true")};
}

// ---- prompts, resources, restart ----------------------------------------------------------

core::rt::Task<std::vector<protocol::McpPrompt>> McpClient::list_prompts() {
  auto self = shared_from_this();
  auto request = call("prompts/list", std::nullopt);
  auto called = co_await std::move(request);
  if (!called.ok()) co_return std::vector<protocol::McpPrompt>{};
  const JsonRpcResponse& response = called.value();
  if (response.error || !response.result) co_return std::vector<protocol::McpPrompt>{};
  const Value* value = &*response.result;
  if (value->is_object()) {
    auto it = value->find("prompts");
    if (it != value->end()) value = &*it;
  }
  auto prompts = protocol::read_prompts(*value);
  if (!prompts.ok()) co_return std::vector<protocol::McpPrompt>{};
  co_return std::move(prompts).value();
}

core::rt::Task<McpClient::Result<std::vector<protocol::McpResource>>> McpClient::list_resources() {
  auto self = shared_from_this();
  auto request = call("resources/list", std::nullopt);
  auto called = co_await std::move(request);
  if (!called.ok()) co_return Err{std::move(called).error()};
  const JsonRpcResponse& response = called.value();
  if (response.error) co_return Err{McpError::Server(response.error->code, response.error->message)};
  if (!response.result) co_return std::vector<protocol::McpResource>{};
  const Value* value = &*response.result;
  if (value->is_object()) {
    auto it = value->find("resources");
    if (it != value->end()) value = &*it;
  }
  auto resources = protocol::read_resources(*value);
  if (!resources.ok()) co_return Err{McpError::Protocol(resources.error().display())};
  co_return std::move(resources).value();
}

core::rt::Task<McpClient::Result<protocol::ReadResourceResult>> McpClient::read_resource(std::string uri) {
  auto self = shared_from_this();
  Value params = Value::object();
  params["uri"] = std::move(uri);
  auto request = call("resources/read", std::move(params));
  auto called = co_await std::move(request);
  if (!called.ok()) co_return Err{std::move(called).error()};
  const JsonRpcResponse& response = called.value();
  if (response.error) co_return Err{McpError::Server(response.error->code, response.error->message)};
  if (!response.result) co_return Err{McpError::Protocol("No result in response")};
  auto result = protocol::read_resource_result(*response.result);
  if (!result.ok()) co_return Err{McpError::Protocol(result.error().display())};
  co_return std::move(result).value();
}

core::rt::Task<McpClient::Result<ServerCapabilities>> McpClient::restart() {
  auto self = shared_from_this();
  set_state(ConnectionState::Reconnecting());
  restart_count_.fetch_add(1);
  initialized_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(capabilities_mutex_);
    capabilities_.reset();
  }
  TVKO_INFO(kTarget, "[MCP] restarting connection (restart {})", restart_count_.load());
  auto caps = co_await initialize();
  if (!caps.ok()) {
    const std::string text = caps.error().display();
    set_state(ConnectionState::Failed(text));
    set_last_error(text);
    co_return Err{std::move(caps).error()};
  }
  set_state(ConnectionState::Connected());
  set_last_error(std::nullopt);
  co_return std::move(caps).value();
}

}  // namespace agent::mcp::client
