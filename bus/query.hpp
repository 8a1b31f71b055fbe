// Queries: one request text on a key, the replies collected at once or streamed.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/codec.hpp"
#include "bus/error.hpp"
#include "bus/session.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::query {

using codec::Bytes;
using error::ZenohError;

// The text of the error when no successful reply arrived.
inline constexpr const char* kNoReplies =
    "No replies received \u2014 query may have timed out or no callable is listening";

// How a serving side's error reply begins when the reply its handler gave
// could not be sent (for one, a reply over the bus payload limit).
inline constexpr std::string_view kReplyRefused = "Reply error: ";

// The text of an error reply that says the serving side's reply could not be
// sent, cut to a bounded length; nothing for any other error reply.
std::optional<std::string> refused_reply(const Bytes& error_payload);

// A query time-out in whole milliseconds; `kNone` means no time-out at all.
struct QueryTimeout {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ms = 0;

  // Rounds up to whole milliseconds; a duration that overflows the clock
  // (or that is too long to count) means no time-out.
  template <class Rep, class Period>
  static QueryTimeout from(std::chrono::duration<Rep, Period> d) {
    using namespace std::chrono;
    if (d <= duration<Rep, Period>::zero()) return {0};
    if (!core::rt::deadline_after(d)) return {kNone};
    const long double ms = duration<long double, std::milli>(d).count();
    if (ms >= static_cast<long double>(kNone)) return {kNone};
    auto whole = static_cast<std::uint64_t>(ms);
    if (static_cast<long double>(whole) < ms) ++whole;
    return {whole};
  }
};

// Items of a streamed query: a reply payload or an error.
using StreamItem = core::Result<Bytes, ZenohError>;

class Query {
 public:
  Query(std::string key, session::SessionHandle session) : key(std::move(key)), session(std::move(session)) {}

  static core::rt::Task<Query> with_session(std::string key, session::SessionHandle session);

  // The first successful reply, decoded; waits until the query ends (every
  // replier finished, or the layer's default time-out). Without one, the
  // error is a refused reply's text when one came, else the no-replies text.
  core::rt::Task<core::Result<std::string, ZenohError>> query(std::string payload) const;

  template <class Rep, class Period>
  core::rt::Task<core::Result<std::string, ZenohError>> query_with_timeout(
      std::string payload, std::chrono::duration<Rep, Period> timeout) const {
    return query_impl(std::move(payload), QueryTimeout::from(timeout));
  }

  // Payloads of every successful reply in arrival order (error replies
  // skipped); `refused`, when given, gets the first error reply that says a
  // reply could not be sent.
  core::rt::Task<core::Result<std::vector<Bytes>, ZenohError>> query_internal_bytes(
      Bytes payload, std::optional<QueryTimeout> timeout, std::optional<std::string>* refused = nullptr) const;

  // Starts the query and returns a channel of 32 items fed by a forwarder
  // task: each successful reply's payload; an error reply gives one error item
  // and ends the stream.
  core::rt::Task<core::Result<core::rt::Receiver<StreamItem>, ZenohError>> stream_channel(
      std::string payload) const;

  std::string key;
  session::SessionHandle session;

 private:
  core::rt::Task<core::Result<std::string, ZenohError>> query_impl(std::string payload,
                                                                   std::optional<QueryTimeout> timeout) const;
};

}  // namespace bus::query
