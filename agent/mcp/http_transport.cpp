#include "agent/mcp/http_transport.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/system/system_error.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "agent/mcp/protocol.hpp"
#include "core/utf8.hpp"
#include "core/log.hpp"
#include "react/llm/sockets.hpp"
#include "react/llm/trust.hpp"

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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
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

// What one blocking request brought back.
struct Exchange {
  CURLcode code = CURLE_OK;
  std::string curl_error;
  long status = 0;
  bool block_complete = false;  // the current header block has ended
  bool has_location = false;
  std::optional<std::string> session_id;
  std::optional<std::string> content_type;
  bool mode_set = false;
  bool error_status = false;  // 400..599: only the start of the body is read, for its message
  bool event_stream = false;
  std::size_t received = 0;
  bool too_large = false;
  bool found_response = false;
  bool body_started = false;
  std::string body;
  SseReader sse;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::string url;                      // where the server's requests are answered
  std::optional<std::string> session;  // the session id the request carried

  bool is_error_status() const { return status >= 400 && status <= 599; }
  void decide_mode() {
    if (mode_set) return;
    mode_set = true;
    error_status = is_error_status();
    // A value with other bytes counts as no header.
    event_stream = content_type && header_value_ok(*content_type) &&
                   content_type->find("text/event-stream") != std::string::npos;
  }
  // Headers of the final reply have arrived (not an interim or redirect block).
  bool reached_body() const {
    if (body_started) return true;
    if (!block_complete || status < 200) return false;
    return !(status >= 300 && status <= 399 && has_location);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new header block (interim reply, redirect or the final reply).
    x.status = 0;
    x.block_complete = false;
    x.has_location = false;
    x.session_id.reset();
    x.content_type.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      x.status = code;
    }
    return len;
  }
  if (trim_ows(line).empty()) {
    x.block_complete = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  if (iequals(name, "mcp-session-id")) {
    if (!x.session_id) x.session_id = std::string(value);  // the first one counts
  } else if (iequals(name, "content-type")) {
    if (!x.content_type) x.content_type = std::string(value);
  } else if (iequals(name, "location")) {
    x.has_location = true;
  }
  return len;
}

Exchange perform(const std::string& url, const std::string& body, const std::optional<std::string>& session,
                 const std::shared_ptr<std::atomic<bool>>& cancelled);

// Set on a thread while it posts an answer: what that post's reply holds is
// not answered in turn.
thread_local bool t_answering = false;

// Posts the answer to each request of the server read so far, one after the
// other on this (blocking-pool) thread, before the stream is read on: a
// server may wait for the answer before it sends the response.
void answer_requests(Exchange& x) {
  for (const std::string& request : x.sse.take_requests()) {
    if (t_answering) continue;
    auto answer = protocol::answer_server_request(request);
    if (!answer) continue;
    // The session the reply names, else the one the request carried.
    const std::optional<std::string> session =
        x.session_id && header_value_ok(*x.session_id) ? x.session_id : x.session;
    t_answering = true;
    Exchange a = perform(x.url, core::json::to_string(*answer), session, x.cancelled);
    t_answering = false;
    if (a.code != CURLE_OK || a.is_error_status()) {
      TVKO_DEBUG(kTarget, "[MCP] answer to a request of the server not taken: status {} {}", a.status, a.curl_error);
    }
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  x.body_started = true;
  x.decide_mode();
  if (x.error_status) {
    // The status decides; the start of the body is kept for its message.
    const std::size_t room = kMaxErrorBodyBytes - x.body.size();
    x.body.append(data, std::min(len, room));
    return len <= room ? len : 0;
  }
  x.received += len;
  if (x.received > kMaxBodyBytes) {
    x.too_large = true;
    return 0;
  }
  if (x.event_stream) {
    const bool done = x.sse.feed(std::string_view(data, len));
    answer_requests(x);
    if (done) {
      x.found_response = true;
      return 0;  // stop reading: the rest of the stream is not ours
    }
    return len;
  }
  x.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  return x.cancelled->load(std::memory_order_relaxed) ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// Where a reply sends the request on: only a redirect that keeps the method
// and the body (301, 302, 307, 308; a 303 asks for a GET) and stays on the
// same origin (the session id is not for other servers).
std::optional<std::string> redirect_target(CURL* h, const std::string& from, long status) {
  if (status != 301 && status != 302 && status != 307 && status != 308) return std::nullopt;
  char* to = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &to) != CURLE_OK || to == nullptr) return std::nullopt;
  auto a = origin_of(from.c_str());
  auto b = origin_of(to);
  if (!a || !b || *a != *b) {
    TVKO_DEBUG(kTarget, "[MCP] redirect to another origin not followed: {}", to);
    return std::nullopt;
  }
  return std::string(to);
}

// Runs one POST on the calling (blocking-pool) thread; `redirect` receives
// where a redirect that may be followed points.
Exchange perform_once(const std::string& url, const std::string& body, const std::optional<std::string>& session,
                      std::shared_ptr<std::atomic<bool>> cancelled, std::optional<std::string>& redirect) {
  global_init();
  Exchange x;
  x.cancelled = std::move(cancelled);
  x.url = url;
  x.session = session;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  if (session) {
    // "Name;" is how the client sends a header with an empty value.
    const std::string line = session->empty() ? "mcp-session-id;" : "mcp-session-id: " + *session;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  // Declared last so the handle goes before the list and buffer it uses.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    x.code = CURLE_FAILED_INIT;
    x.curl_error = "failed to create the HTTP client";
    return x;
  }
  CURL* h = curl.get();
  const react::llm::sockets::Standalone sockets(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, same origin only
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  react::llm::trust::apply(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  x.code = curl_easy_perform(h);
  if (x.code != CURLE_OK) {
    x.curl_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(x.code));
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) x.status = status;
  x.decide_mode();
  if (x.code == CURLE_OK) redirect = redirect_target(h, url, x.status);
  return x;
}

Exchange perform(const std::string& url, const std::string& body, const std::optional<std::string>& session,
                 const std::shared_ptr<std::atomic<bool>>& cancelled) {
  std::string target = url;
  for (int hop = 0;; ++hop) {
    std::optional<std::string> redirect;
    Exchange x = perform_once(target, body, session, cancelled, redirect);
    if (!redirect || hop == kMaxRedirects) return x;
    target = std::move(*redirect);
  }
}

// Sets the flag when the waiting task goes away before the request ended.
struct CancelOnDrop {
  std::shared_ptr<std::atomic<bool>> flag;
  bool armed = true;
  ~CancelOnDrop() {
    if (armed) flag->store(true, std::memory_order_relaxed);
  }
};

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

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  CancelOnDrop cancel_guard{cancelled};
  // A named job: the coroutine rules of core/runtime.hpp.
  auto job = [url = url_, body = std::move(body), session, cancelled]() {
    return perform(url, body, session, cancelled);
  };
  Exchange x;
  try {
    x = co_await core::rt::spawn_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // our own caller was cancelled
    co_return Err{HttpTransportError::Http(fmt::format("Join error: {}", e.what()))};
  } catch (const std::exception& e) {
    co_return Err{HttpTransportError::Http(fmt::format("Join error: {}", e.what()))};
  }
  cancel_guard.armed = false;

  const bool our_stop = x.found_response || x.too_large || x.error_status;
  if (x.code != CURLE_OK && !our_stop && !x.reached_body()) {
    co_return Err{HttpTransportError::Http(fmt::format("Request error: {}", x.curl_error))};
  }
  if (x.is_error_status()) {
    const std::string message = server_message(x.body);
    std::string text = message.empty() ? fmt::format("Request error: http status: {}", x.status)
                                       : fmt::format("Request error: http status: {} ({})", x.status, message);
    co_return Err{HttpTransportError::Status(x.status, std::move(text))};
  }

  if (x.session_id && header_value_ok(*x.session_id)) {
    std::lock_guard lock(session_mutex_);
    session_id_ = *x.session_id;
  } else if (handshake) {
    std::lock_guard lock(session_mutex_);
    session_id_.reset();
  }

  const bool read_failed = x.code != CURLE_OK && !our_stop;
  const std::string limit_text = react::llm::http::body_limit_text(kMaxBodyBytes);
  if (x.event_stream) {
    if (read_failed) co_return Err{HttpTransportError::Http(fmt::format("Read error: {}", x.curl_error))};
    if (x.too_large) co_return Err{HttpTransportError::Http(fmt::format("Read error: {}", limit_text))};
    co_return x.sse.finish();
  }
  if (x.status == 202 || (x.status >= 200 && x.status <= 299)) {
    if (read_failed) co_return Err{HttpTransportError::Http(fmt::format("Read body error: {}", x.curl_error))};
    if (x.too_large) co_return Err{HttpTransportError::Http(fmt::format("Read body error: {}", limit_text))};
    co_return std::move(x.body);
  }
  // Any other status the client handed back.
  if (read_failed || x.too_large || x.body.empty()) {
    co_return Err{HttpTransportError::Http(fmt::format("HTTP {} (empty body)", x.status))};
  }
  TVKO_DEBUG(kTarget, "[MCP] unexpected HTTP status {}", x.status);
  co_return Err{HttpTransportError::Http(std::move(x.body))};
}

}  // namespace agent::mcp::http_transport
