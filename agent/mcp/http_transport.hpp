// HTTP transport: each request is one POST; the reply is a JSON body or an
// event stream. The server's session id is kept and sent back; a handshake
// ("initialize") starts a new session.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "react/llm/http.hpp"

namespace agent::mcp::http_transport {

class HttpTransportError {
 public:
  enum class Kind { Http };

  static HttpTransportError Http(std::string text) { return HttpTransportError(std::move(text)); }

  Kind kind() const { return Kind::Http; }
  const std::string& text() const { return text_; }
  std::string display() const { return "HTTP error: " + text_; }
  bool operator==(const HttpTransportError&) const = default;

 private:
  explicit HttpTransportError(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// Largest reply body read: the same bound as the model client's.
inline constexpr std::size_t kMaxBodyBytes = react::llm::http::kMaxBodyBytes;

// Reads an event-stream body piece by piece. Events are separated by blank
// lines; of several "data: " lines in one event the last one counts. The
// reply is the first event whose data is a JSON-RPC response; events before
// it (server notifications or requests) are passed over.
class SseReader {
 public:
  // Feeds more of the body; true once the response event has been seen (the
  // rest of the stream need not be read).
  bool feed(std::string_view chunk);
  // Ends the body: the response event's data, else the first event's data,
  // else "No data in SSE stream".
  core::Result<std::string, HttpTransportError> finish();

 private:
  bool line(std::string_view text);
  bool event_end();

  std::string partial_;
  std::string data_;
  std::optional<std::string> first_;
  std::optional<std::string> response_;
};

class HttpTransport {
 public:
  // Every trailing "/" is removed from `url`; nothing else is checked.
  explicit HttpTransport(std::string url);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const std::string& url() const { return url_; }
  std::optional<std::string> session_id() const;

  // Posts `request` as compact JSON and returns the reply's JSON text (for an
  // event stream, the data of its response event). The request runs on the
  // blocking pool; a cancelled caller aborts it. An "initialize" request is
  // sent without the held session id, and its reply's id, or none, replaces it.
  core::rt::Task<core::Result<std::string, HttpTransportError>> send(core::json::Value request);

  static core::Result<std::string, HttpTransportError> parse_sse_response(std::string_view body);

 private:
  std::string url_;
  mutable core::sync::Mutex session_mutex_;
  std::optional<std::string> session_id_;
};

}  // namespace agent::mcp::http_transport
