#include "bus/queryable.hpp"

#include "bus/codec.hpp"

namespace bus::queryable {

namespace {

core::Result<std::string, ZenohError> decode_request(const zenoh::IncomingQuery& query) {
  if (!query.has_payload()) return core::Err{ZenohError::Query("No payload in query")};
  auto text = codec::Codec::decode(query.payload());
  if (!text.ok()) return core::Err{ZenohError::Serialization(text.error().display())};
  return std::move(text).value();
}

bool is_released(const std::shared_ptr<const std::atomic<bool>>& released) {
  return released && released->load(std::memory_order_acquire);
}

// Replies with each item in order until the channel ends; an item that fails
// ends the request with an error reply.
core::rt::Task<void> drain_replies(std::shared_ptr<zenoh::IncomingQuery> query, std::string key,
                                   core::rt::Receiver<ReplyItem> rx, std::shared_ptr<const std::atomic<bool>> released) {
  while (auto item = co_await rx.recv()) {
    if (is_released(released)) break;
    if (!item->ok()) {
      (void)query->reply_err("Stream handler error: " + item->error().display());
      break;
    }
    auto payload = codec::Codec::encode(item->value());
    if (!payload.ok()) break;
    auto sent = query->reply(key, payload.value());
    if (!sent.ok()) {
      (void)query->reply_err("Reply error: " + sent.error());
      break;
    }
  }
  rx.close();
}

core::rt::Task<void> call_stream_handler(const StreamHandler& handler, std::string text, ReplySender tx) {
  co_await handler(std::move(text), std::move(tx));
}

core::rt::Task<void> serve(std::string key, std::unique_ptr<zenoh::QueryableHandle> queryable,
                           RequestHandler handler, StreamHandler stream_handler,
                           std::shared_ptr<const std::atomic<bool>> released) {
  while (auto query = co_await queryable->next()) {
    if (is_released(released)) break;
    if (stream_handler) {
      auto shared = std::make_shared<zenoh::IncomingQuery>(std::move(*query));
      query.reset();
      (void)co_await handle_query_stream(std::move(shared), key, stream_handler, released);
    } else if (handler) {
      (void)co_await handle_query(*query, key, handler, released);
    }
    // Dropping the query tells the querier this queryable has finished.
  }
}

}  // namespace

RequestHandler echo_handler() {
  return [](std::string text) -> core::rt::Task<core::Result<std::string, ZenohError>> { co_return text; };
}

QueryableWrapper::QueryableWrapper(QueryableWrapper&& o) noexcept
    : key(std::move(o.key)),
      queryable(std::move(o.queryable)),
      handler(std::move(o.handler)),
      stream_handler(std::move(o.stream_handler)),
      task(std::move(o.task)),
      started(o.started.load()),
      released(std::exchange(o.released, nullptr)) {}

QueryableWrapper::~QueryableWrapper() {
  if (released) released->store(true, std::memory_order_release);
}

QueryableWrapper QueryableWrapper::with_handler(RequestHandler h) && {
  handler = std::move(h);
  return std::move(*this);
}

core::rt::Task<core::Status<ZenohError>> QueryableWrapper::init(const session::SessionHandle& session) {
  if (!session) co_return core::Err{ZenohError::NotConnected()};
  auto declared = zenoh::QueryableHandle::declare(*session, key);
  if (!declared.ok()) co_return core::Err{ZenohError::Query(declared.error())};
  queryable = std::move(declared).value();
  co_return core::Unit{};
}

core::Status<ZenohError> QueryableWrapper::run() {
  auto taken = std::move(queryable);
  if (!taken) return core::Err{ZenohError::NotConnected()};
  if (started.exchange(true)) return core::Err{ZenohError::AlreadyStarted()};
  auto h = std::move(handler);
  auto sh = std::move(stream_handler);
  handler = nullptr;
  stream_handler = nullptr;
  if (task) task->detach();
  task = core::rt::spawn(serve(key, std::move(taken), std::move(h), std::move(sh), released));
  return core::Unit{};
}

core::rt::Task<core::Status<ZenohError>> handle_query(const zenoh::IncomingQuery& query, const std::string& key,
                                                      const RequestHandler& handler,
                                                      std::shared_ptr<const std::atomic<bool>> released) {
  auto text = decode_request(query);
  if (!text.ok()) co_return core::Err{std::move(text).error()};
  std::string request = std::move(text).value();
  auto result = co_await handler(std::move(request));
  // Released while the handler ran: the querier hears nothing more from us.
  if (is_released(released)) co_return core::Unit{};
  if (!result.ok()) {
    auto sent = query.reply_err("Handler error: " + result.error().display());
    if (!sent.ok()) co_return core::Err{ZenohError::Query(sent.error())};
    co_return core::Unit{};
  }
  auto payload = codec::Codec::encode(result.value());
  if (!payload.ok()) co_return core::Err{ZenohError::Serialization(payload.error().display())};
  auto sent = query.reply(key, payload.value());
  if (!sent.ok()) co_return core::Err{ZenohError::Query(sent.error())};
  co_return core::Unit{};
}

core::rt::Task<core::Status<ZenohError>> handle_query_stream(std::shared_ptr<zenoh::IncomingQuery> query,
                                                             const std::string& key, const StreamHandler& handler,
                                                             std::shared_ptr<const std::atomic<bool>> released) {
  auto text = decode_request(*query);
  if (!text.ok()) co_return core::Err{std::move(text).error()};
  auto [tx, rx] = core::rt::channel<ReplyItem>(kReplyChannelCapacity);
  // The drainer runs as a task of its own, so a handler that blocks its
  // thread while sending cannot hold it up.
  auto drainer = core::rt::spawn(drain_replies(query, key, std::move(rx), released));
  std::string request = std::move(text).value();
  co_await call_stream_handler(handler, std::move(request), std::move(tx));
  auto done = co_await drainer.join();
  if (!done.ok()) std::rethrow_exception(done.error());
  co_return core::Unit{};
}

}  // namespace bus::queryable
