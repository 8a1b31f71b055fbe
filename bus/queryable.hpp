// Serving queries on a key: a request handler (one reply per request) or a
// stream handler (any number of replies), one request at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bus/error.hpp"
#include "bus/session.hpp"
#include "bus/zenoh.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace bus::queryable {

using error::ZenohError;

// Request text in, reply text or error out.
using RequestHandler = std::function<core::rt::Task<core::Result<std::string, ZenohError>>(std::string)>;
// The same as a call that runs to its end on the calling thread and may block
// there for any time (Python): it is only ever called off the workers, on a
// thread that takes each query from the queue and replies itself.
using BlockingHandler = std::function<core::Result<std::string, ZenohError>(std::string)>;
// Items of a request's reply channel.
using ReplyItem = core::Result<std::string, ZenohError>;
using ReplySender = core::rt::Sender<ReplyItem>;
// Request text and the sending end of the request's reply channel (32 items) in.
using StreamHandler = std::function<core::rt::Task<void>(std::string, ReplySender)>;

// The handler that replies with the request text unchanged.
RequestHandler echo_handler();

// Capacity of a request's reply channel.
inline constexpr std::size_t kReplyChannelCapacity = 32;

class QueryableWrapper {
 public:
  explicit QueryableWrapper(std::string key) : key(std::move(key)) {}
  QueryableWrapper(QueryableWrapper&& o) noexcept;
  QueryableWrapper& operator=(QueryableWrapper&&) = delete;
  // Stops the serving task (which releases the queryable and the handlers);
  // a request it is handling gets no further reply.
  ~QueryableWrapper();

  QueryableWrapper with_handler(RequestHandler h) &&;
  // Each replaces whichever request handler was stored.
  void set_handler(RequestHandler h) {
    handler = std::move(h);
    blocking_handler = nullptr;
  }
  void set_handler(BlockingHandler h) {
    blocking_handler = std::move(h);
    handler = nullptr;
  }
  void set_stream_handler(StreamHandler h) { stream_handler = std::move(h); }

  // Declares the queryable on `key` over `session` (not kept); queries wait
  // in its queue of 256 until `run`.
  core::rt::Task<core::Status<ZenohError>> init(const session::SessionHandle& session);

  // Moves the queryable and the handlers into a serving task on the runtime.
  core::Status<ZenohError> run();

  bool is_started() const { return started.load(); }

  std::string key;
  std::unique_ptr<zenoh::QueryableHandle> queryable;
  RequestHandler handler;
  BlockingHandler blocking_handler;
  StreamHandler stream_handler;
  std::optional<core::rt::JoinHandle<void>> task;
  std::atomic<bool> started{false};
  // Set when the wrapper goes; the serving task replies nothing after that.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

// One request with a request handler: decode, call, reply or error-reply.
// Once `released` is set, nothing more is replied.
core::rt::Task<core::Status<ZenohError>> handle_query(std::shared_ptr<zenoh::IncomingQuery> query,
                                                      const std::string& key, const RequestHandler& handler,
                                                      std::shared_ptr<const std::atomic<bool>> released = nullptr);

// One request with a stream handler: the reply channel is drained while the
// handler runs, so a handler may send any number of items.
core::rt::Task<core::Status<ZenohError>> handle_query_stream(
    std::shared_ptr<zenoh::IncomingQuery> query, const std::string& key, const StreamHandler& handler,
    std::shared_ptr<const std::atomic<bool>> released = nullptr);

}  // namespace bus::queryable
