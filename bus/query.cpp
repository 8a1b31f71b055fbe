/*
 * Sends one encoded text on a key and reads the replies from a queue until it ends. The collecting
 * path gathers the successful payloads, then decodes just the first; the streaming path hands
 * undecoded payloads to a channel through a detached task. Both close the reply queue when they
 * finish. An error reply is skipped when collecting, apart from a refusal text kept for the final
 * error, but ends a stream.
 */
#include "bus/query.hpp"

#include <fmt/format.h>

#include "bus/zenoh.hpp"
#include "core/utf8.hpp"

namespace bus::query {

namespace {

// Holds the reply queue and the sending end itself, so the stream goes on after stream_channel()
// has returned.
core::rt::Task<void> forward_replies(std::shared_ptr<zenoh::ReplyQueue> replies, core::rt::Sender<StreamItem> tx) {
  while (auto reply = co_await replies->pop()) {
    if (reply->ok) {
      // A receiver that is gone drops the item; the query is read to its end.
      StreamItem item(std::move(reply->payload));
      co_await tx.send(std::move(item));
      continue;
    }
    StreamItem error = core::Err{ZenohError::Query(fmt::format(
        "query returned an error with a {}-byte payload and encoding {}", reply->payload.size(), reply->encoding))};
    co_await tx.send(std::move(error));
    break;
  }
  replies->close();
}

// Longest refused-reply text kept: a peer's error reply may be of any size.
constexpr std::size_t kRefusedTextMax = 1024;

}  // namespace

std::optional<std::string> refused_reply(const Bytes& error_payload) {
  std::string_view text(reinterpret_cast<const char*>(error_payload.data()), error_payload.size());
  if (!text.starts_with(kReplyRefused)) return std::nullopt;
  // The cut may fall inside a multi-byte character, hence the lossy conversion after it; a
  // 5000-byte text keeps its first 1024 bytes.
  if (text.size() > kRefusedTextMax) text = text.substr(0, kRefusedTextMax);
  return core::utf8::lossy(text);
}

core::rt::Task<Query> Query::with_session(std::string key, session::SessionHandle session) {
  co_return Query(std::move(key), std::move(session));
}

// Not a coroutine itself: the task it returns reads this Query's members, so the Query must
// outlive it.
core::rt::Task<core::Result<std::string, ZenohError>> Query::query(std::string payload) const {
  return query_impl(std::move(payload), std::nullopt);
}

core::rt::Task<core::Result<std::string, ZenohError>> Query::query_impl(std::string payload,
                                                                        std::optional<QueryTimeout> timeout) const {
  auto encoded = codec::Codec::encode(payload);
  if (!encoded.ok()) co_return core::Err{ZenohError::Serialization(encoded.error().display())};
  Bytes bytes = std::move(encoded).value();
  std::optional<std::string> refused;
  auto replies = co_await query_internal_bytes(std::move(bytes), timeout, &refused);
  if (!replies.ok()) co_return core::Err{std::move(replies).error()};
  // A refusal counts only when no reply succeeded.
  if (replies.value().empty()) co_return core::Err{ZenohError::Query(refused ? std::move(*refused) : kNoReplies)};
  auto text = codec::Codec::decode(replies.value().front());
  if (!text.ok()) co_return core::Err{ZenohError::Serialization(text.error().display())};
  co_return std::move(text).value();
}

core::rt::Task<core::Result<std::vector<Bytes>, ZenohError>> Query::query_internal_bytes(
    Bytes payload, std::optional<QueryTimeout> timeout, std::optional<std::string>* refused) const {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  // No value leaves the layer's default time-out; QueryTimeout::kNone is a number and is passed on
  // as it is.
  std::optional<std::uint64_t> ms;
  if (timeout) ms = timeout->ms;
  auto replies = zenoh::get(*session, key, payload, ms);
  if (!replies.ok()) co_return core::Err{ZenohError::Session(replies.error())};
  auto queue = std::move(replies).value();
  // Closes the queue on each way out, also when the task is destroyed while waiting; declared
  // after `queue`, it runs before that reference is released.
  struct CloseOnExit {
    zenoh::ReplyQueue* q;
    ~CloseOnExit() { q->close(); }
  } closer{queue.get()};
  std::vector<Bytes> out;
  while (auto reply = co_await queue->pop()) {
    if (reply->ok) {
      out.push_back(std::move(reply->payload));
    } else if (refused != nullptr && !*refused) {
      *refused = refused_reply(reply->payload);
    }
  }
  co_return out;
}

// Errors found before the stream starts come back as this result; later ones arrive as items.
core::rt::Task<core::Result<core::rt::Receiver<StreamItem>, ZenohError>> Query::stream_channel(
    std::string payload) const {
  auto encoded = codec::Codec::encode(payload);
  if (!encoded.ok()) co_return core::Err{ZenohError::Serialization(encoded.error().display())};
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  auto replies = zenoh::get(*session, key, encoded.value(), std::nullopt);
  if (!replies.ok()) co_return core::Err{ZenohError::Session(replies.error())};
  auto [tx, rx] = core::rt::channel<StreamItem>(32);
  core::rt::spawn_detached(forward_replies(std::move(replies).value(), std::move(tx)));
  co_return std::move(rx);
}

}  // namespace bus::query
