// RAII wrappers over the messaging shim, and the queue that carries data from
// the layer's threads to tasks of the runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bus/codec.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "tvko_zenoh.h"

namespace bus::zenoh {

using codec::Bytes;
namespace asio = boost::asio;

// Bounded queue fed by the layer's threads and read by one task. A full queue
// blocks the feeding thread (holding the layer back) until the reader makes
// room or closes the queue.
template <class T>
class FeedQueue {
 public:
  explicit FeedQueue(std::size_t capacity) : capacity_(capacity), signal_(core::rt::io(), 1) {}
  FeedQueue(const FeedQueue&) = delete;
  FeedQueue& operator=(const FeedQueue&) = delete;

  // Layer side. Moves from `v` and returns true when queued; false when the
  // reader has closed the queue (`v` is left to the caller).
  bool push(T& v) {
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    signal_.try_send(boost::system::error_code{});
    return true;
  }

  // Layer side: no more items will come.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    signal_.try_send(boost::system::error_code{});
  }

  // Reader side: refuse further items, wake a blocked feeder, and hand back
  // what was still queued.
  std::deque<T> close() {
    std::deque<T> rest;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      rest.swap(items_);
    }
    not_full_.notify_all();
    signal_.try_send(boost::system::error_code{});
    return rest;
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return items_.empty() && (ended_ || closed_);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // The next item; nullopt when the queue has ended (or closed) and is drained,
  // or when `deadline` passes first. An abandoned wait takes no item.
  core::rt::Task<std::optional<T>> pop(std::optional<core::rt::Clock::time_point> deadline = std::nullopt) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (finished()) co_return std::nullopt;
      boost::system::error_code ec;
      if (!deadline) {
        co_await signal_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      } else {
        if (core::rt::Clock::now() >= *deadline) co_return std::nullopt;
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        boost::system::error_code timer_ec;
        co_await (signal_.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
    }
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  bool ended_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// The layer's default capacity for receive and query queues.
inline constexpr std::size_t kQueueCapacity = 256;

// The layer's error text: takes ownership of a shim error string.
std::string take_error(char* err);

// An open messaging session; the session closes when this is destroyed.
class Session {
 public:
  explicit Session(tvko_session* raw) : raw_(raw) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  const tvko_session* raw() const { return raw_; }

 private:
  tvko_session* raw_;
};

// Opens a session from a JSON5 configuration text (the default configuration
// when the layer refuses the text). Blocks the calling thread while the
// session starts. Error: the layer's text.
core::Result<std::unique_ptr<Session>, std::string> open_session(std::string_view json5, bool* used_default = nullptr);

// A declared publisher, undeclared on destruction.
class PublisherHandle {
 public:
  static core::Result<PublisherHandle, std::string> declare(const Session& s, std::string_view key);
  core::Result<core::Unit, std::string> put(const Bytes& payload) const;
  PublisherHandle(PublisherHandle&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)) {}
  PublisherHandle& operator=(PublisherHandle&&) = delete;
  ~PublisherHandle();

 private:
  explicit PublisherHandle(tvko_publisher* raw) : raw_(raw) {}
  tvko_publisher* raw_;
};

// A declared subscription with its receive queue. Destruction closes the
// queue first (so a feeding thread blocked on it returns), then undeclares.
class Subscription {
 public:
  static core::Result<std::unique_ptr<Subscription>, std::string> declare(const Session& s, std::string_view key,
                                                                          std::size_t capacity = kQueueCapacity);
  ~Subscription();
  FeedQueue<Bytes>& queue() { return *queue_; }

 private:
  Subscription() = default;
  std::shared_ptr<FeedQueue<Bytes>> queue_;
  tvko_subscriber* raw_ = nullptr;
};

// One reply of a get.
struct ReplyItem {
  bool ok = false;
  Bytes payload;
  std::string encoding;  // of an error reply
};

// The replies of one get; the queue ends when the layer completes the query.
using ReplyQueue = FeedQueue<ReplyItem>;

// Sends a get with no consolidation. `timeout_ms`: nullopt for the layer's
// default; UINT64_MAX for none.
core::Result<std::shared_ptr<ReplyQueue>, std::string> get(const Session& s, std::string_view key,
                                                            const Bytes& payload,
                                                            std::optional<std::uint64_t> timeout_ms,
                                                            std::size_t capacity = kQueueCapacity);

// An incoming query, released (which finishes it for the querier) on destruction.
class IncomingQuery {
 public:
  IncomingQuery(tvko_query* raw, bool has_payload, Bytes payload)
      : raw_(raw), has_payload_(has_payload), payload_(std::move(payload)) {}
  IncomingQuery(IncomingQuery&& o) noexcept
      : raw_(std::exchange(o.raw_, nullptr)), has_payload_(o.has_payload_), payload_(std::move(o.payload_)) {}
  IncomingQuery& operator=(IncomingQuery&&) = delete;
  ~IncomingQuery();

  bool has_payload() const { return has_payload_; }
  const Bytes& payload() const { return payload_; }
  core::Result<core::Unit, std::string> reply(std::string_view key, const Bytes& payload) const;
  core::Result<core::Unit, std::string> reply_err(std::string_view text) const;

 private:
  tvko_query* raw_;
  bool has_payload_;
  Bytes payload_;
};

// Raw query as queued by the layer's thread (turned into IncomingQuery by the reader).
struct RawQuery {
  tvko_query* raw = nullptr;
  bool has_payload = false;
  Bytes payload;
};

// A declared queryable with its query queue; destruction closes the queue
// (releasing queries still waiting in it), then undeclares.
class QueryableHandle {
 public:
  static core::Result<std::unique_ptr<QueryableHandle>, std::string> declare(
      const Session& s, std::string_view key, std::size_t capacity = kQueueCapacity);
  ~QueryableHandle();

  // The next query; nullopt when the queue has ended.
  core::rt::Task<std::optional<IncomingQuery>> next();

 private:
  QueryableHandle() = default;
  std::shared_ptr<FeedQueue<RawQuery>> queue_;
  tvko_queryable* raw_ = nullptr;
};

}  // namespace bus::zenoh
