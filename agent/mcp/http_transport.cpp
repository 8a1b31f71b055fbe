#include "agent/mcp/http_transport.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "agent/mcp/protocol.hpp"
#include "core/utf8.hpp"
#include "core/log.hpp"

namespace agent::mcp::http_transport {

using core::Err;
using core::json::Value;

namespace {

constexpr const char* kTarget = "agent::mcp::http_transport";

// Header values made only of tabs and visible ASCII (and spaces).
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

enum class EventKind { Response, Request, Other };

// What an event's data is: a JSON-RPC response, a request of the server (a
// method and an id), or anything else (a notification, text).
EventKind event_kind(std::string_view data) {
  auto parsed = core::json::parse(data);
  if (!parsed.ok() || !parsed.value().is_object()) return EventKind::Other;
  const Value& v = parsed.value();
  if (!v.contains("method")) return v.contains("result") || v.contains("error") ? EventKind::Response : EventKind::Other;
  return v.contains("id") ? EventKind::Request : EventKind::Other;
}

// Bytes of a refusing reply's body kept for its message.
constexpr std::size_t kMaxErrorBodyBytes = 8192;

// The message of a refusing reply's body, on one line and at most
// kMaxServerMessageChars characters: a JSON-RPC error's "message" (or an
// object's "error" or "message" text), else the body's own text.
std::string server_message(std::string_view body) {
  std::string text;
  auto parsed = core::json::parse(body);
  if (parsed.ok() && parsed.value().is_object()) {
    const Value& v = parsed.value();
    auto error = v.find("error");
    auto message = v.find("message");
    if (error != v.end() && error->is_object()) {
      auto inner = error->find("message");
      if (inner != error->end() && inner->is_string()) text = inner->get<std::string>();
    } else if (error != v.end() && error->is_string()) {
      text = error->get<std::string>();
    } else if (message != v.end() && message->is_string()) {
      text = message->get<std::string>();
    }
  }
  if (text.empty()) text = core::utf8::lossy(body);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return core::utf8::take_chars(core::utf8::trim(text), kMaxServerMessageChars);
}

namespace http = react::llm::http;

// The requests of every transport go through the module's HTTP driver: its
// kept connections serve one call after the other, and the answers posted
// while a reply's event stream stays open.
http::Client& driver() {
  static const std::shared_ptr<http::Client> client = http::Client::create();
  return *client;
}

// The client's description of a failure, without the driver's lead-in.
std::string failure_text(const http::HttpError& e) {
  std::string_view text = e.message;
  for (std::string_view lead : {std::string_view("error sending request: "),
                                std::string_view("error reading a body from connection: ")}) {
    if (text.starts_with(lead)) {
      text.remove_prefix(lead.size());
      break;
    }
  }
  return std::string(text);
}

// Redirects followed for one request.
constexpr int kMaxRedirects = 10;

// Scheme, host and port of `url` (the scheme's port when none is given).
std::optional<std::string> origin_of(const char* url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string h(host);
      for (char& c : h) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out = fmt::format("{}://{}:{}", scheme, h, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `location` read against `from` (a relative one takes the rest from it).
std::optional<std::string> resolve(const std::string& from, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  char* to = nullptr;
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &to, 0) == CURLUE_OK) {
    out = std::string(to);
  }
  curl_free(to);
  curl_url_cleanup(u);
  return out;
}

// Where a reply sends the request on: only a redirect that keeps the method
// and the body (301, 302, 307, 308; a 303 asks for a GET) and stays on the
// same origin (the session id is not for other servers).
std::optional<std::string> redirect_target(const std::string& from, const http::Response& reply) {
  const long status = reply.status();
  if (status != 301 && status != 302 && status != 307 && status != 308) return std::nullopt;
  auto location = reply.header("location");
  if (!location || location->empty() || !header_value_ok(*location)) return std::nullopt;
  auto to = resolve(from, *location);
  if (!to) return std::nullopt;
  auto a = origin_of(from.c_str());
  auto b = origin_of(to->c_str());
  if (!a || !b || *a != *b) {
    TVKO_DEBUG(kTarget, "[MCP] redirect to another origin not followed: {}", *to);
    return std::nullopt;
  }
  return to;
}

// The rest of an event stream after its response event is no longer ours;
// read to its end in the background so that its connection can serve the
// next request, unless it goes on longer or later than this.
constexpr std::size_t kMaxDrainBytes = 64 * 1024;
constexpr auto kMaxDrainTime = std::chrono::milliseconds(500);

core::rt::Task<bool> read_rest(http::Response& reply) {
  std::size_t left = kMaxDrainBytes;
  for (;;) {
    auto piece = co_await reply.chunk();
    if (!piece.ok() || !piece.value()) co_return true;
    if (piece.value()->size() > left) co_return false;
    left -= piece.value()->size();
  }
}

core::rt::Task<void> drain(http::Response reply) {
  auto reading = read_rest(reply);
  co_await core::rt::timeout(kMaxDrainTime, std::move(reading));
  // A stream not ended by now is aborted as `reply` goes.
}

// What one exchange brought back: the final reply's status and session id
// (when it named a valid one), and its body's text or the failure.
struct Exchange {
  long status = 0;
  std::optional<std::string> session_id;
  core::Result<std::string, HttpTransportError> body{std::string()};
};

core::rt::Task<Exchange> exchange(std::string url, std::string body, std::optional<std::string> session,
                                  bool answer_requests);

// Posts the answer to each request of the server read so far, one after the
// other, before the stream is read on: a server may wait for the answer
// before it sends the response. What the answers' replies hold is not
// answered in turn.
core::rt::Task<void> answer(SseReader& sse, const std::string& url, const std::optional<std::string>& session) {
  for (const std::string& request : sse.take_requests()) {
    auto reply = protocol::answer_server_request(request);
    if (!reply) continue;
    auto posting = exchange(url, core::json::to_string(*reply), session, false);
    Exchange a = co_await std::move(posting);
    if (!a.body.ok()) {
      TVKO_DEBUG(kTarget, "[MCP] answer to a request of the server not taken: {}", a.body.error().text());
    }
  }
}

core::rt::Task<Exchange> exchange(std::string url, std::string body, std::optional<std::string> session,
                                  bool answer_requests) {
  http::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (session) headers.emplace_back("mcp-session-id", *session);
  Exchange x;
  std::string target = std::move(url);
  http::Response reply;
  for (int hop = 0;; ++hop) {
    // An answer (an exchange that answers nothing in turn) never waits in
    // line: the call that waits for it may hold the last slot.
    auto posting = driver().post(target, headers, body, answer_requests ? http::Client::Turn::Call
                                                                        : http::Client::Turn::Answer);
    auto posted = co_await std::move(posting);
    if (!posted.ok()) {
      x.body = Err{HttpTransportError::Http(fmt::format("Request error: {}", failure_text(posted.error())))};
      co_return x;
    }
    reply = std::move(posted).value();
    auto next = hop < kMaxRedirects ? redirect_target(target, reply) : std::nullopt;
    if (!next) break;
    // The redirect's own body is read away so that its connection stays.
    auto reading = read_rest(reply);
    co_await std::move(reading);
    target = std::move(*next);
  }
  x.status = reply.status();

  if (x.status >= 400 && x.status <= 599) {
    // The status decides; the start of the body is kept for its message.
    std::string start;
    for (;;) {
      auto piece = co_await reply.chunk();
      if (!piece.ok() || !piece.value()) break;
      const std::size_t room = kMaxErrorBodyBytes - start.size();
      start.append(*piece.value(), 0, std::min(piece.value()->size(), room));
      if (piece.value()->size() > room) break;
    }
    const std::string message = server_message(start);
    std::string text = message.empty() ? fmt::format("Request error: http status: {}", x.status)
                                       : fmt::format("Request error: http status: {} ({})", x.status, message);
    x.body = Err{HttpTransportError::Status(x.status, std::move(text), message)};
    co_return x;
  }

  if (auto id = reply.first_header("mcp-session-id"); id && header_value_ok(*id)) x.session_id = std::move(id);
  // A value with other bytes counts as no header.
  const auto content_type = reply.first_header("content-type");
  const bool event_stream = content_type && header_value_ok(*content_type) &&
                            content_type->find("text/event-stream") != std::string::npos;
  const std::string limit_text = http::body_limit_text(kMaxBodyBytes);

  if (event_stream) {
    // The server's requests are answered in the session the reply names,
    // else in the one the request carried.
    const std::optional<std::string> answer_session = x.session_id ? x.session_id : session;
    SseReader sse;
    std::size_t received = 0;
    for (;;) {
      auto piece = co_await reply.chunk();
      if (!piece.ok()) {
        x.body = Err{HttpTransportError::Http(fmt::format("Read error: {}", failure_text(piece.error())))};
        co_return x;
      }
      if (!piece.value()) break;
      received += piece.value()->size();
      if (received > kMaxBodyBytes) {
        x.body = Err{HttpTransportError::Http(fmt::format("Read error: {}", limit_text))};
        co_return x;
      }
      const bool done = sse.feed(*piece.value());
      if (answer_requests) {
        auto answering = answer(sse, target, answer_session);
        co_await std::move(answering);
      }
      if (done) {
        auto draining = drain(std::move(reply));
        core::rt::spawn_detached(std::move(draining));
        break;
      }
    }
    x.body = sse.finish();
    co_return x;
  }

  auto reading = reply.bytes(kMaxBodyBytes);
  auto read = co_await std::move(reading);
  if (x.status >= 200 && x.status <= 299) {
    if (!read.ok()) {
      x.body = Err{HttpTransportError::Http(fmt::format("Read body error: {}", failure_text(read.error())))};
    } else {
      x.body = std::move(read).value();
    }
    co_return x;
  }
  // Any other status the client handed back.
  if (!read.ok() || read.value().empty()) {
    x.body = Err{HttpTransportError::Http(fmt::format("HTTP {} (empty body)", x.status))};
    co_return x;
  }
  TVKO_DEBUG(kTarget, "[MCP] unexpected HTTP status {}", x.status);
  x.body = Err{HttpTransportError::Http(std::move(read).value())};
  co_return x;
}

}  // namespace

// ---- event streams -------------------------------------------------------------

bool SseReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      return false;
    }
    bool done;
    if (partial_.empty()) {
      done = line(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      std::string whole = std::move(partial_);
      partial_.clear();
      done = line(whole);
    }
    chunk.remove_prefix(nl + 1);
    if (done) return true;
  }
  return false;
}

bool SseReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  text = core::utf8::trim_end(text);
  if (text.empty()) return event_end();
  if (text.size() >= 6 && text.substr(0, 6) == "data: ") data_.assign(text.substr(6));
  return false;
}

bool SseReader::event_end() {
  if (data_.empty()) return false;
  std::string data = std::move(data_);
  data_.clear();
  if (!first_) first_ = data;
  switch (event_kind(data)) {
    case EventKind::Response: response_ = std::move(data); return true;
    case EventKind::Request: requests_.push_back(std::move(data)); return false;
    case EventKind::Other: return false;
  }
  return false;
}

core::Result<std::string, HttpTransportError> SseReader::finish() {
  if (!response_) {
    if (!partial_.empty()) {
      std::string last = std::move(partial_);
      partial_.clear();
      line(last);
    }
    if (!response_) event_end();
  }
  if (response_) return *response_;
  if (first_) return *first_;
  return Err{HttpTransportError::Http("No data in SSE stream")};
}

core::Result<std::string, HttpTransportError> HttpTransport::parse_sse_response(std::string_view body) {
  SseReader reader;
  reader.feed(body);
  return reader.finish();
}

// ---- the transport ----------------------------------------------------------------

HttpTransport::HttpTransport(std::string url) : url_(std::move(url)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

std::optional<std::string> HttpTransport::session_id() const {
  std::lock_guard lock(session_mutex_);
  return session_id_;
}

core::rt::Task<core::Result<std::string, HttpTransportError>> HttpTransport::send(Value request) {
  std::string body;
  try {
    body = core::json::to_string(request);
  } catch (const std::exception& e) {
    co_return Err{HttpTransportError::Http(e.what())};
  }
  // Text after a NUL byte would be cut off: another target than the one given.
  if (url_.find('\0') != std::string::npos) {
    co_return Err{HttpTransportError::Http(fmt::format("Request error: {}", curl_easy_strerror(CURLE_URL_MALFORMAT)))};
  }
  // A handshake starts a new session: it carries no id, and its reply's id
  // (or none) replaces the one held. A server refuses a new "initialize"
  // that names the session it already set up, or one it no longer knows.
  const bool handshake = request.is_object() && request.contains("method") && request["method"].is_string() &&
                         request["method"].get<std::string>() == "initialize";
  std::optional<std::string> session = handshake ? std::nullopt : this->session_id();

  auto sending = exchange(url_, std::move(body), std::move(session), true);
  Exchange x = co_await std::move(sending);
  if (x.status >= 400 && x.status <= 599) co_return std::move(x.body);
  if (x.session_id) {
    std::lock_guard lock(session_mutex_);
    session_id_ = *x.session_id;
  } else if (handshake && x.status != 0) {
    std::lock_guard lock(session_mutex_);
    session_id_.reset();
  }
  co_return std::move(x.body);
}

}  // namespace agent::mcp::http_transport
