#include "bus/queryable.hpp"

#include <cxxabi.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include "bus/codec.hpp"
#include "bus/query.hpp"
#include "core/log_summed.hpp"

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

// Replies with one item; false when the request ends there (the item failed,
// and the querier gets an error reply).
bool reply_item(const zenoh::IncomingQuery& query, const std::string& key, const ReplyItem& item) {
  if (!item.ok()) {
    (void)query.reply_err("Stream handler error: " + item.error().display());
    return false;
  }
  auto payload = codec::Codec::encode(item.value());
  if (!payload.ok()) return false;
  auto sent = query.reply(key, payload.value());
  if (!sent.ok()) {
    (void)query.reply_err("Reply error: " + sent.error());
    return false;
  }
  return true;
}

// Replies with each item in order until the channel ends or an item fails.
// A reply waits while the querier's link is congested, so each is sent off
// the workers.
core::rt::Task<void> drain_replies(std::shared_ptr<zenoh::IncomingQuery> query, std::string key,
                                   core::rt::Receiver<ReplyItem> rx, std::shared_ptr<const std::atomic<bool>> released) {
  while (auto item = co_await rx.recv()) {
    if (is_released(released)) break;
    auto sending = core::rt::blocking([query, key, item = std::move(*item)] { return reply_item(*query, key, item); });
    if (!co_await std::move(sending)) break;
  }
  rx.close();
}

// A handler's reply the layer would not send (one over the payload limit):
// queriers cause these at will, so one line an interval for each key.
void refused_reply_warning(const std::string& key, const std::string& why) {
  TVKO_WARN_SUMMED("bus::queryable", key, 1, [key, why](std::uint64_t n) {
    if (n == 1) return fmt::format("the reply to a query on '{}' was not sent: {}", key, why);
    return fmt::format("{} replies to queries on '{}' were not sent since the last line; the latest: {}", n, key, why);
  });
}

// Sends the outcome of a request handler: the reply, or the error reply.
core::Status<ZenohError> answer(const zenoh::IncomingQuery& query, const std::string& key,
                                const core::Result<std::string, ZenohError>& result) {
  if (!result.ok()) {
    auto sent = query.reply_err("Handler error: " + result.error().display());
    if (!sent.ok()) return core::Err{ZenohError::Query(sent.error())};
    return core::Unit{};
  }
  auto payload = codec::Codec::encode(result.value());
  if (!payload.ok()) return core::Err{ZenohError::Serialization(payload.error().display())};
  auto sent = query.reply(key, payload.value());
  if (!sent.ok()) {
    // The querier hears why in place of the reply, and so does the log.
    refused_reply_warning(key, sent.error());
    (void)query.reply_err(std::string(bus::query::kReplyRefused) + sent.error());
    return core::Err{ZenohError::Query(sent.error())};
  }
  return core::Unit{};
}

// Serves a queryable with a blocking handler without a worker in between: a
// thread of the blocking pool takes each query, calls the handler, replies
// and releases the query itself, then goes on with the next one queued. With
// none queued it leaves, and the next arrival posts it again from the
// layer's thread. One pump at a time keeps the arrival order.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<zenoh::FeedQueue<zenoh::RawQuery>> queue, std::string key, BlockingHandler handler,
       std::shared_ptr<const std::atomic<bool>> released, std::function<void()> on_end)
      : queue_(std::move(queue)),
        key_(std::move(key)),
        handler_(std::move(handler)),
        released_(std::move(released)),
        on_end_(std::move(on_end)) {}

  // Serves `first` (when given) and whatever is queued after it, on this
  // thread; returns once the queue is empty (the next arrival resumes it) or
  // has ended.
  void run(std::optional<zenoh::RawQuery> item) {
    for (;;) {
      if (!item) {
        std::uint64_t ticket = 0;
        auto taken = queue_->take_or_wait(
            item, [self = shared_from_this()](std::optional<zenoh::RawQuery> next) { self->resume(std::move(next)); },
            ticket);
        if (taken == zenoh::FeedQueue<zenoh::RawQuery>::Taken::Waiting) return;
        if (taken == zenoh::FeedQueue<zenoh::RawQuery>::Taken::Ended) {
          on_end_();
          return;
        }
      }
      serve_one(std::move(*item));
      item.reset();
    }
  }

 private:
  // On the layer's thread (or the closing one): never blocks.
  void resume(std::optional<zenoh::RawQuery> next) {
    if (!next) {
      on_end_();
      return;
    }
    try {
      core::rt::post_blocking(
          [self = shared_from_this(), query = std::move(*next)]() mutable { self->run(std::move(query)); },
          core::rt::Lane::Callbacks);
    } catch (...) {
      // The pool could not add a thread: the job stays queued for the next one.
    }
  }

  void serve_one(zenoh::RawQuery raw) {
    zenoh::IncomingQuery query(raw.raw, raw.has_payload, std::move(raw.payload));
    if (is_released(released_)) return;
    auto text = decode_request(query);
    if (!text.ok()) return;
    auto result = call(std::move(text).value());
    // Released while the handler ran: the querier hears nothing more from us.
    if (is_released(released_)) return;
    (void)answer(query, key_, result);
    // Dropping the query tells the querier this queryable has finished.
  }

  // A handler that throws fails this request only; serving goes on.
  core::Result<std::string, ZenohError> call(std::string request) {
    try {
      return handler_(std::move(request));
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: let it go
    } catch (...) {
      return core::Err{ZenohError::Query(core::rt::describe(std::current_exception()))};
    }
  }

  std::shared_ptr<zenoh::FeedQueue<zenoh::RawQuery>> queue_;
  std::string key_;
  BlockingHandler handler_;
  std::shared_ptr<const std::atomic<bool>> released_;
  std::function<void()> on_end_;
};

// Holds the queryable while a pump serves it; ends with the query queue. When
// the task is stopped, the queryable goes with it and the pump ends.
core::rt::Task<void> serve_blocking(std::string key, std::unique_ptr<zenoh::QueryableHandle> queryable,
                                    BlockingHandler handler, std::shared_ptr<const std::atomic<bool>> released) {
  using Ended = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ended = std::make_shared<Ended>(co_await boost::asio::this_coro::executor, 1);
  auto pump = std::make_shared<Pump>(queryable->queue(), std::move(key), std::move(handler), std::move(released),
                                     [ended]() { ended->try_send(boost::system::error_code{}); });
  // Queries that waited for the start are served from here, in order. The
  // task keeps the pump, so the handler goes here rather than on the layer's
  // thread.
  core::rt::post_blocking([pump]() { pump->run(std::nullopt); }, core::rt::Lane::Callbacks);
  co_await ended->async_receive(boost::asio::use_awaitable);
}

core::rt::Task<void> call_stream_handler(const StreamHandler& handler, std::string text, ReplySender tx) {
  co_await handler(std::move(text), std::move(tx));
}

core::rt::Task<void> serve(std::string key, std::unique_ptr<zenoh::QueryableHandle> queryable,
                           RequestHandler handler, StreamHandler stream_handler,
                           std::shared_ptr<const std::atomic<bool>> released) {
  while (auto query = co_await queryable->next()) {
    if (is_released(released)) break;
    auto shared = std::make_shared<zenoh::IncomingQuery>(std::move(*query));
    query.reset();
    if (stream_handler) {
      (void)co_await handle_query_stream(std::move(shared), key, stream_handler, released);
    } else if (handler) {
      (void)co_await handle_query(std::move(shared), key, handler, released);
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
      blocking_handler(std::move(o.blocking_handler)),
      stream_handler(std::move(o.stream_handler)),
      task(std::move(o.task)),
      started(o.started.load()),
      released(std::exchange(o.released, nullptr)) {}

QueryableWrapper::~QueryableWrapper() {
  if (released) released->store(true, std::memory_order_release);
}

QueryableWrapper QueryableWrapper::with_handler(RequestHandler h) && {
  set_handler(std::move(h));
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
  auto bh = std::move(blocking_handler);
  auto sh = std::move(stream_handler);
  handler = nullptr;
  blocking_handler = nullptr;
  stream_handler = nullptr;
  if (task) task->detach();
  // Served queries are entries, wherever the queryable was started from.
  if (bh && !sh) {
    task = core::rt::spawn_entry(serve_blocking(key, std::move(taken), std::move(bh), released));
  } else {
    task = core::rt::spawn_entry(serve(key, std::move(taken), std::move(h), std::move(sh), released));
  }
  return core::Unit{};
}

core::rt::Task<core::Status<ZenohError>> handle_query(std::shared_ptr<zenoh::IncomingQuery> query,
                                                      const std::string& key, const RequestHandler& handler,
                                                      std::shared_ptr<const std::atomic<bool>> released) {
  auto text = decode_request(*query);
  if (!text.ok()) co_return core::Err{std::move(text).error()};
  std::string request = std::move(text).value();
  auto result = co_await handler(std::move(request));
  // Released while the handler ran: the querier hears nothing more from us.
  if (is_released(released)) co_return core::Unit{};
  // Off the workers: the reply waits while the querier's link is congested.
  auto sending = core::rt::blocking([query, key, result = std::move(result)] { return answer(*query, key, result); });
  co_return co_await std::move(sending);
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
