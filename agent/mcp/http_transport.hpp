// HTTP transport: each request is one POST; the reply is a JSON body or an
// event stream. The server's session id is kept and sent back; a handshake
// ("initialize") starts a new session.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // A reply whose status (400..599) refused the request; `message` is what
  // its body said (see kMaxServerMessageChars), quoted in `text`.
  static HttpTransportError Status(long status, std::string text, std::string message) {
    HttpTransportError e(std::move(text));
    e.status_ = status;
    e.server_message_ = std::move(message);
    return e;
  }

  Kind kind() const { return Kind::Http; }
  const std::string& text() const { return text_; }
  // The refusing reply's status; 0 for every other failure.
  long status() const { return status_; }
  // The refusing reply's message; empty for every other failure.
  const std::string& server_message() const { return server_message_; }
  std::string display() const { return "HTTP error: " + text_; }
  bool operator==(const HttpTransportError&) const = default;

 private:
  explicit HttpTransportError(std::string t) : text_(std::move(t)) {}
  std::string text_;
  long status_ = 0;
  std::string server_message_;
};

// Most characters of a refusing reply's message that an error quotes.
inline constexpr std::size_t kMaxServerMessageChars = 200;

// Largest reply body read: the same bound as the model client's.
inline constexpr std::size_t kMaxBodyBytes = react::llm::http::kMaxBodyBytes;

// Reads an event-stream body piece by piece. Events are separated by blank
// lines; of several "data: " lines in one event the last one counts. The
// reply is the first event whose data is a JSON-RPC response; events before
// it are passed over, the server's requests among them kept for an answer.
class SseReader {
 public:
  // Feeds more of the body; true once the response event has been seen (the
  // rest of the stream need not be read).
  bool feed(std::string_view chunk);
  // The server's requests read since the last call (their events' data).
  std::vector<std::string> take_requests() { return std::exchange(requests_, {}); }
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
  std::vector<std::string> requests_;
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
  // event stream, the data of its response event). The request goes through
  // the module's HTTP driver (react::llm::http), on a kept connection when
  // one is free; a cancelled caller aborts it at once. Redirects within the
  // origin that keep the method are followed. An "initialize" request is
  // sent without the held session id, and its reply's id, or none, replaces it.
  // A request of the server in the event stream is answered at once (see
  // protocol::answer_server_request), posted while the stream stays open.
  // A reply of status 400..599 fails with HttpTransportError::Status,
  // quoting the server's message.
  core::rt::Task<core::Result<std::string, HttpTransportError>> send(core::json::Value request);

  static core::Result<std::string, HttpTransportError> parse_sse_response(std::string_view body);

 private:
  std::string url_;
  mutable core::sync::Mutex session_mutex_;
  std::optional<std::string> session_id_;
};

}  // namespace agent::mcp::http_transport
