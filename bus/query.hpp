// Queries: one request text on a key, the replies collected at once or streamed.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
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
  // replier finished, or the layer's default time-out).
  core::rt::Task<core::Result<std::string, ZenohError>> query(std::string payload) const;

  template <class Rep, class Period>
  core::rt::Task<core::Result<std::string, ZenohError>> query_with_timeout(
      std::string payload, std::chrono::duration<Rep, Period> timeout) const {
    return query_impl(std::move(payload), QueryTimeout::from(timeout));
  }

  // Payloads of every successful reply in arrival order (error replies skipped).
  core::rt::Task<core::Result<std::vector<Bytes>, ZenohError>> query_internal_bytes(
      Bytes payload, std::optional<QueryTimeout> timeout) const;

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
