// Asynchronous HTTP(S) client over libcurl: one multi handle serviced by a
// dedicated thread carries every transfer, and its connection cache keeps
// connections open for reuse; transfer handles that finished cleanly are kept
// for the next requests. Callers await response heads and body pieces
// from runtime tasks; a reader is woken once per round of the driver thread. Verification on, proxies from the
// environment, http and https only, redirects not followed. Dropping a
// response (or cancelling its reader) aborts the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace react::llm::http {

struct HttpError {
  enum class Kind { Request, Body, Decode };
  Kind kind = Kind::Request;
  std::string message;
  // The client's description; "error decoding response body" for Decode.
  std::string display() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest response body read whole (a reply that is not streamed, an
// error page); a longer one fails rather than fill memory.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
// "the response body is larger than request limit: {limit}"
std::string body_limit_text(std::size_t limit);

namespace detail {
struct Transfer;
}

class Response {
 public:
  Response() = default;
  explicit Response(std::shared_ptr<detail::Transfer> t);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
  std::string status_text() const;
  // Last value of a response header (name matched case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  // First value of a response header (name matched case-insensitively).
  std::optional<std::string> first_header(std::string_view name) const;
  bool is_success() const { return status() >= 200 && status() < 300; }

  // The next piece of the body, or nullopt at its end.
  core::rt::Task<core::Result<std::optional<std::string>, HttpError>> chunk();
  // The whole body; one longer than `limit` fails (Body, body_limit_text)
  // and aborts the transfer.
  core::rt::Task<core::Result<std::string, HttpError>> bytes(std::size_t limit = kMaxBodyBytes);
  // The whole body as text in the declared charset (UTF-8 by default),
  // malformed sequences replaced; empty when the body fails or is too long.
  core::rt::Task<std::string> text();

  // Aborts the transfer now.
  void abort();

 private:
  std::shared_ptr<detail::Transfer> t_;
};

class Client {
 public:
  // A client with default settings; "Failed to create HTTP client" panic on failure.
  static std::shared_ptr<Client> create();

  // How a request takes its turn. A call waits in line for a free slot. An
  // answer (to a request a server made inside the reply of a call still in
  // flight) never waits for a call, since the call that waits for it may
  // hold the last slot: it goes before the calls waiting, and when every
  // slot is taken, up to four answers go out beyond the bound at once (the
  // rest wait only for those).
  enum class Turn { Call, Answer };

  // POSTs `body`; yields once the response head has arrived.
  core::rt::Task<core::Result<Response, HttpError>> post(std::string url, Headers headers, std::string body,
                                                         Turn turn = Turn::Call) const;


 private:
  Client() = default;
};

// "Not Found" for 404; empty when the code has no standard phrase.
std::string_view reason_phrase(long status);

}  // namespace react::llm::http
