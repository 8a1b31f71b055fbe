// RAII wrappers over the messaging shim, and the queue that carries data from
// the layer's threads to tasks of the runtime.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "bus/codec.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "tvko_zenoh.h"

namespace bus::zenoh {

using codec::Bytes;
namespace asio = boost::asio;

// What one queued item costs against a queue's memory limit.
inline constexpr std::size_t kItemOverhead = 64;

// Bytes a subscription, a query queue or a reply queue may hold for a reader
// that is late before it drops its oldest items (64 MiB).
inline constexpr std::size_t kSpillLimit = std::size_t{64} << 20;

inline std::size_t feed_weight(const Bytes& b) { return b.size(); }

// Reports items a queue dropped (one warn line per report).
void report_dropped(const std::string& label, std::uint64_t count, std::size_t limit);

// Queue fed by the layer's threads and read by one task. Feeding never
// blocks, so a late reader holds back nothing else the layer delivers: items
// pile up in the queue's own memory up to `limit` bytes, then the oldest go,
// counted, and the next take (or the close) reports them in one warn line.
// Items that need releasing on the reader's side (queries) pass `discard`;
// dropped ones wait for it there.
template <class T>
class FeedQueue {
 public:
  explicit FeedQueue(std::string label = {}, std::size_t limit = kSpillLimit,
                     std::function<void(T&)> discard = nullptr)
      : label_(std::move(label)), limit_(limit), discard_(std::move(discard)), signal_(core::rt::io()) {}
  FeedQueue(const FeedQueue&) = delete;
  FeedQueue& operator=(const FeedQueue&) = delete;
  ~FeedQueue() { settle_drops(); }

  // Called on the feeding thread with the next item, or nullopt at the end.
  using Waiter = std::function<void(std::optional<T>)>;
  enum class Taken { Item, Ended, Waiting };

  // Reader side, without waiting: the next item into `out` (Item), the end
  // (Ended), or, with nothing queued, `waiter` is kept (Waiting) and gets the
  // next item or the end instead of the queue. One waiter at a time; `ticket`
  // names it for cancel_wait.
  Taken take_or_wait(std::optional<T>& out, Waiter waiter, std::uint64_t& ticket) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        if (ended_ || closed_) return Taken::Ended;
        waiter_ = std::move(waiter);
        ticket = ++tickets_;
        return Taken::Waiting;
      }
    }
    out = try_pop();
    return out ? Taken::Item : Taken::Ended;
  }

  // Drops the waiter `ticket` unless it has been called; true when dropped.
  bool cancel_wait(std::uint64_t ticket) {
    Waiter dropped;
    std::lock_guard lock(mutex_);
    if (!waiter_ || tickets_ != ticket) return false;
    dropped = std::move(waiter_);
    waiter_ = nullptr;
    return true;
  }

  // Bytes queued now, as counted against the limit.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Layer side. Moves from `v` and returns true when queued; false when the
  // reader has closed the queue (`v` is left to the caller). Never waits.
  bool push(T& v) {
    std::deque<T> gone;
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      if (closed_) return false;
      if (waiter_ && items_.empty()) {
        Waiter w = std::move(waiter_);
        waiter_ = nullptr;
        lock.unlock();
        w(std::optional<T>(std::move(v)));
        return true;
      }
      bytes_ += weight(v);
      items_.push_back(std::move(v));
      while (bytes_ > limit_ && items_.size() > 1) {
        bytes_ -= weight(items_.front());
        gone.push_back(std::move(items_.front()));
        items_.pop_front();
        ++dropped_;
      }
      if (discard_) {
        for (auto& g : gone) graveyard_.push_back(std::move(g));
        gone.clear();
      }
      wake = sleepers_ != 0;
    }
    if (wake) ready_.notify_one();
    signal_.notify();
    return true;
  }

  // Layer side: no more items will come.
  void end() {
    Waiter w;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (items_.empty()) w = std::exchange(waiter_, nullptr);
    }
    ready_.notify_all();
    if (w) w(std::nullopt);
    signal_.notify();
  }

  // Reader side: refuse further items and hand back what was still queued.
  std::deque<T> close() {
    std::deque<T> rest;
    Waiter w;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      rest.swap(items_);
      bytes_ = 0;
      w = std::exchange(waiter_, nullptr);
    }
    ready_.notify_all();
    if (w) w(std::nullopt);
    settle_drops();
    signal_.notify();
    return rest;
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        bytes_ -= weight(items_.front());
        out.emplace(std::move(items_.front()));
        items_.pop_front();
      }
    }
    settle_drops();
    return out;
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return items_.empty() && (ended_ || closed_);
  }

  // Reader side: gives back items a reader took and did not hand over (it
  // was cancelled, or stopped), at the front and in order. This is the one
  // way back into the queue: a reader already waiting gets them at once, as
  // if they had just been fed (the waiter takes the first; sleepers and a
  // task parked in pop() are woken).
  void put_back(std::deque<T>& taken) {
    if (taken.empty()) return;
    Waiter w;
    std::optional<T> first;
    bool wake = false;
    bool discarded = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        // Nobody reads any more: they go as the queue's other leftovers do.
        if (discard_) {
          for (auto& v : taken) graveyard_.push_back(std::move(v));
          discarded = true;
        }
        taken.clear();
      }
      // A waiter is only kept while nothing is queued.
      if (waiter_ && items_.empty() && !taken.empty()) {
        w = std::exchange(waiter_, nullptr);
        first.emplace(std::move(taken.front()));
        taken.pop_front();
      }
      for (auto& v : taken) bytes_ += weight(v);
      items_.insert(items_.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      wake = sleepers_ != 0;
    }
    taken.clear();
    if (discarded) settle_drops();
    if (wake) ready_.notify_all();
    if (w) w(std::move(first));
    signal_.notify();
  }

  // Reader side: gives back a spent item whose memory the feeding side may
  // reuse (`spare`). Spares are kept up to kSpareLimit bytes in all.
  void recycle(T&& v) {
    const std::size_t w = weight(v);
    std::lock_guard lock(mutex_);
    if (spare_bytes_ + w > kSpareLimit) return;
    spare_bytes_ += w;
    spares_.push_back(std::move(v));
  }

  // Layer side: a spent item to refill, if any.
  std::optional<T> spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return std::nullopt;
    std::optional<T> out(std::move(spares_.back()));
    spares_.pop_back();
    spare_bytes_ -= weight(*out);
    return out;
  }

  // Reader side, on a thread that may block (never a worker): waits until an
  // item is queued or the queue has ended, at most until `deadline`; true
  // when either holds.
  bool wait_ready(std::chrono::steady_clock::time_point deadline) {
    // A busy stream refills the queue within a few yields: no sleep, and no
    // wake-up for the feeding thread to make.
    for (int i = 0; i < kYields; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || ended_ || closed_) return true;
      }
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    ++sleepers_;
    const bool ready = ready_.wait_until(lock, deadline, [this] { return !items_.empty() || ended_ || closed_; });
    --sleepers_;
    return ready;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // The next item; nullopt when the queue has ended (or closed) and is drained,
  // or when `deadline` passes first. An abandoned wait takes no item.
  core::rt::Task<std::optional<T>> pop(std::optional<core::rt::Clock::time_point> deadline = std::nullopt) {
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (finished()) co_return std::nullopt;
      if (!deadline) {
        co_await signal_.wait();
        continue;
      }
      if (core::rt::Clock::now() >= *deadline) co_return std::nullopt;
      co_await signal_.wait_until(*deadline);
    }
  }


 private:
  static std::size_t weight(const T& v) { return feed_weight(v) + kItemOverhead; }

  // Reader side: releases dropped items and reports them.
  void settle_drops() {
    std::deque<T> graveyard;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      if (dropped_ == 0 && graveyard_.empty()) return;
      graveyard.swap(graveyard_);
      dropped = std::exchange(dropped_, 0);
    }
    if (discard_) {
      for (auto& g : graveyard) discard_(g);
    }
    if (dropped != 0) report_dropped(label_, dropped, limit_);
  }

  std::string label_;
  std::size_t limit_;
  std::function<void(T&)> discard_;
  core::sync::Mutex mutex_;
  std::deque<T> items_;
  std::deque<T> graveyard_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  static constexpr int kYields = 16;
  static constexpr std::size_t kSpareLimit = std::size_t{512} << 10;
  std::vector<T> spares_;
  std::size_t spare_bytes_ = 0;
  Waiter waiter_;
  core::sync::CondVar ready_;
  int sleepers_ = 0;  // threads in wait_ready
  std::uint64_t tickets_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  core::rt::Wake signal_;  // set as items come, the end, or close
};

// Runs `f`, a call that may wait on a congested link (a put, a reply), where
// the wait holds no runtime worker, and waits for its result.
template <class F>
auto wait_off_workers(F f) {
  return core::rt::spawn_blocking(std::move(f));
}

// Hands the pages the allocator keeps free back to the system, on the
// blocking pool. Sessions and large payloads leave many blocks spread over
// the allocator's per-thread pools, which it would otherwise keep.
void give_back_memory();
// The same once sessions have stopped closing for a while (called as one closes).
void trim_after_closes();

// The layer's error text: takes ownership of a shim error string.
std::string take_error(char* err);

// The largest payload sent in one message: what this module's sessions take
// from a peer (40 MiB, set by the shim) less room for the message's own
// framing (its key expression, at most 16 KiB, and headers).
std::size_t max_payload();
// Why a payload of `size` bytes is not sent, when it is over max_payload().
std::optional<std::string> over_limit(std::size_t size);


// Whether this process was forked from one that had started the layer. Its
// threads stayed with the parent, while its polling instance and sockets are
// shared with it: here every session, publisher, subscriber, queryable and
// query is the parent's, refuses each call with kForkedText, and is never
// released (releasing would reach into the parent's connections); no session
// can be opened (kForkedOpenText).
bool inherited();
inline constexpr const char* kForkedText =
    "bus created before fork: a forked child cannot use the bus of the process it was forked from; start a new "
    "process (multiprocessing's \"spawn\" or \"forkserver\" method) to use the bus there";
inline constexpr const char* kForkedOpenText =
    "cannot open a bus in a process forked after the bus was used: the messaging layer's threads stayed with the "
    "parent; start a new process (multiprocessing's \"spawn\" or \"forkserver\" method) instead";

// Leaves `v` (the parent's) undestroyed in a process that inherited the layer.
template <class T>
void leave_to_parent(T& v) {
  new T(std::move(v));
}

// An open messaging session, closed on destruction. While the layer may still
// be sending its outbox's puts, the close runs on the blocking pool once the
// outbox has settled (Outbox::wait_sent), within kCloseWait.
class Outbox;
class Session {
 public:
  static constexpr std::chrono::seconds kCloseWait{5};

  explicit Session(tvko_session* raw);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  const tvko_session* raw() const { return raw_; }
  // The session's puts, in the order they were made (bus/outbox.hpp).
  Outbox& outbox() const { return *outbox_; }

  // For the end of the process: drains the outbox of every open session and
  // closes it (the layer sending what it holds), and waits for the closes
  // under way, within `bound` in all. Sessions used afterwards fail.
  static void close_all(std::chrono::milliseconds bound);

 private:
  tvko_session* raw_;
  std::shared_ptr<Outbox> outbox_;
};

// Opens a session from a JSON5 configuration text (the default configuration
// when the layer refuses the text). Blocks the calling thread while the
// session starts. Error: the layer's text.
// `refusal` receives the layer's reason when it refused the text.
core::Result<std::unique_ptr<Session>, std::string> open_session(std::string_view json5, bool* used_default = nullptr,
                                                                 std::string* refusal = nullptr);

// A payload made in the layer's memory for one put, filled in place.
class PutBuffer {
 public:
  // `len` bytes to fill; throws std::bad_alloc when they cannot be had.
  explicit PutBuffer(std::size_t len);
  PutBuffer(PutBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  PutBuffer& operator=(PutBuffer&&) = delete;
  ~PutBuffer();
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return len_; }

 private:
  friend class PublisherHandle;
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// A declared publisher, undeclared on destruction.
class PublisherHandle {
 public:
  static core::Result<PublisherHandle, std::string> declare(const Session& s, std::string_view key);
  core::Result<core::Unit, std::string> put(const Bytes& payload) const;
  // One payload made of `head` followed by `tail`.
  core::Result<core::Unit, std::string> put(std::string_view head, std::span<const std::uint8_t> tail) const;
  // A payload filled in the layer's memory, taken without another copy.
  core::Result<core::Unit, std::string> put(class PutBuffer&& payload) const;
  PublisherHandle(PublisherHandle&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)) {}
  PublisherHandle& operator=(PublisherHandle&&) = delete;
  ~PublisherHandle();

 private:
  explicit PublisherHandle(tvko_publisher* raw) : raw_(raw) {}
  tvko_publisher* raw_;
};

// What one part of a received payload may pin: a whole receive buffer of
// the layer.
inline constexpr std::size_t kLayerBuffer = std::size_t{64} << 10;

// Payloads this large are read ahead by a reader before their copy.
inline constexpr std::size_t kReadAheadFrom = std::size_t{32} << 10;

// Payloads of this size or more may stay in the layer's buffers while the
// reader keeps up, that is while its queue holds less than kKeptWhileUnder.
inline constexpr std::size_t kKeepFrom = std::size_t{16} << 10;
inline constexpr std::size_t kKeptWhileUnder = std::size_t{1} << 20;

// Whether a payload of `size` bytes that came in `parts` pieces stays in the
// layer's receive buffers until read (decoded on the reader's side, nothing
// copied or scanned on the layer's thread), with `queued` bytes already in
// the reader's queue. A piece may share its buffer with other messages, or
// lie in a peer's shared memory, so a reader that falls behind gets copies
// and the layer its buffers back at once; a payload whose fragments fill
// their buffers (at most half as much again as the payload: in practice
// about 128 KiB or more) pins little, and is kept whatever the queue holds.
inline bool worth_keeping(std::size_t parts, std::size_t size, std::size_t queued) {
  if (parts > 1 && parts * kLayerBuffer <= size + size / 2) return true;
  return size >= kKeepFrom && queued < kKeptWhileUnder;
}

struct PayloadRelease {
  void operator()(tvko_payload* p) const noexcept {
    if (!inherited()) tvko_zenoh_payload_drop(p);
  }
};

// One received sample: its payload, copied or kept in the layer's buffers,
// and where its text lies. A copied one is decoded on the layer's thread
// right after the copy, while in the cache; a kept one by ready(), on the
// reader's side.
struct Sample {
  Bytes payload;
  std::unique_ptr<tvko_payload, PayloadRelease> kept;
  std::vector<std::span<const std::uint8_t>> parts;  // of a kept payload
  std::size_t kept_size = 0;
  bool checked = true;   // decode() has run
  bool decoded = false;  // the payload is in the codec's layout, its text UTF-8
  bool ascii = false;    // the text is ASCII only
  std::size_t text_at = 0;
  std::size_t text_len = 0;

  // Keeps the payload lent to a sample callback; false when the layer
  // refused (the caller copies it then).
  bool keep(const tvko_payload* lent, const tvko_slice* slices, std::size_t count, std::size_t size);
  // Decodes `payload`; undecodable payloads keep decoded = false.
  void decode();
  // Decodes a kept payload on first use; whether the sample decoded.
  bool ready() {
    if (!checked) decode();
    return decoded;
  }
  // Finds where the text lies without checking a kept payload's text (a
  // copied one was checked when copied); false when it is not in the codec's
  // layout.
  bool locate() { return kept && !checked ? locate_kept() : decoded; }
  // After locate(): copies the text to `out` (text_len bytes), checking it in
  // the same pass. True when it is ASCII; a kept sample then counts as decoded.
  bool copy_ascii(char* out);
  // Copies a kept payload into `payload` and lets go of the layer's buffers.
  void flatten();

  std::size_t size() const { return kept ? kept_size : payload.size(); }
  // The text lies in one piece (text() may be used).
  bool contiguous() const { return !kept || part_of(text_at, text_len) < parts.size(); }
  std::string_view text() const;
  // The text's pieces, in order, to `f(std::string_view)`.
  template <class F>
  void each_piece(F&& f) const {
    if (!kept) {
      f(text());
      return;
    }
    std::size_t at = 0;
    for (const auto& p : parts) {
      const std::size_t lo = std::max(at, text_at), hi = std::min(at + p.size(), text_at + text_len);
      if (lo < hi) f(std::string_view(reinterpret_cast<const char*>(p.data()) + (lo - at), hi - lo));
      at += p.size();
    }
  }
  std::string text_copy() const;

 private:
  // The part holding [at, at + len) whole, its offset in the payload into
  // `part_start` when given; parts.size() when none does.
  std::size_t part_of(std::size_t at, std::size_t len, std::size_t* part_start = nullptr) const;
  // Finds where a kept payload's text lies without checking it; false when
  // the payload is not in the codec's layout.
  bool locate_kept();
};
// A kept payload pins its parts' receive buffers.
inline std::size_t feed_weight(const Sample& s) {
  return s.kept ? std::max(s.kept_size, s.parts.size() * kLayerBuffer) : s.payload.size();
}

// A declared subscription with its receive queue. Destruction closes the
// queue first, then undeclares.
class Subscription {
 public:
  static core::Result<std::unique_ptr<Subscription>, std::string> declare(const Session& s, std::string_view key,
                                                                          std::size_t limit = kSpillLimit);
  ~Subscription();
  FeedQueue<Sample>& queue() { return *queue_; }

 private:
  Subscription() = default;
  std::shared_ptr<FeedQueue<Sample>> queue_;
  tvko_subscriber* raw_ = nullptr;
};

// One reply of a get.
struct ReplyItem {
  bool ok = false;
  Bytes payload;
  std::string encoding;  // of an error reply
};
inline std::size_t feed_weight(const ReplyItem& r) { return r.payload.size() + r.encoding.size(); }

// The replies of one get; the queue ends when the layer completes the query.
using ReplyQueue = FeedQueue<ReplyItem>;

// Sends a get with no consolidation. `timeout_ms`: nullopt for the layer's
// default; UINT64_MAX for none.
core::Result<std::shared_ptr<ReplyQueue>, std::string> get(const Session& s, std::string_view key,
                                                            const Bytes& payload,
                                                            std::optional<std::uint64_t> timeout_ms,
                                                            std::size_t limit = kSpillLimit);

// Takes the replies of one get on the layer's threads: `reply` for each, then
// `end` once. Neither may block.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void reply(ReplyItem& item) = 0;
  virtual void end() = 0;
};

// `get` with the replies handed to `sink` instead of a queue. When the layer
// refuses the get, `end` has run before this returns the error.
core::Status<std::string> get_into(const Session& s, std::string_view key, const Bytes& payload,
                                   std::optional<std::uint64_t> timeout_ms, std::shared_ptr<ReplySink> sink);

// Payloads from this size on give their memory back to the system when released.
inline constexpr std::size_t kTrimFrom = std::size_t{4} << 20;

// An incoming query, released (which finishes it for the querier) on destruction.
class IncomingQuery {
 public:
  IncomingQuery(tvko_query* raw, bool has_payload, Bytes payload)
      : raw_(raw), has_payload_(has_payload), size_(payload.size()), payload_(std::move(payload)) {}
  // `size`: the payload's size as received; more than payload.size() when it was not copied.
  IncomingQuery(tvko_query* raw, bool has_payload, Bytes payload, std::size_t size)
      : raw_(raw), has_payload_(has_payload), size_(size), payload_(std::move(payload)) {}
  IncomingQuery(IncomingQuery&& o) noexcept
      : raw_(std::exchange(o.raw_, nullptr)),
        has_payload_(o.has_payload_),
        size_(o.size_),
        payload_(std::move(o.payload_)) {}
  IncomingQuery& operator=(IncomingQuery&&) = delete;
  ~IncomingQuery();

  bool has_payload() const { return has_payload_; }
  const Bytes& payload() const { return payload_; }
  std::size_t payload_size() const { return size_; }
  core::Result<core::Unit, std::string> reply(std::string_view key, const Bytes& payload) const;
  core::Result<core::Unit, std::string> reply_err(std::string_view text) const;

 private:
  tvko_query* raw_;
  bool has_payload_;
  std::size_t size_;
  Bytes payload_;
};

// Raw query as queued by the layer's thread (turned into IncomingQuery by the reader).
struct RawQuery {
  tvko_query* raw = nullptr;
  bool has_payload = false;
  Bytes payload;
  std::size_t size = 0;  // as received: payload stays empty when this is over the queryable's limit
};
inline std::size_t feed_weight(const RawQuery& q) { return q.payload.size(); }

// A declared queryable with its query queue; destruction closes the queue
// (releasing queries still waiting in it), then undeclares. Payloads larger
// than `max_payload` are not copied: such a query comes with an empty payload
// and its size.
class QueryableHandle {
 public:
  static core::Result<std::unique_ptr<QueryableHandle>, std::string> declare(
      const Session& s, std::string_view key, std::size_t limit = kSpillLimit,
      std::size_t max_payload = SIZE_MAX);
  ~QueryableHandle();

  // The next query; nullopt when the queue has ended.
  core::rt::Task<std::optional<IncomingQuery>> next();

  // The queue itself, for a reader that takes queries without a task.
  const std::shared_ptr<FeedQueue<RawQuery>>& queue() const { return queue_; }

 private:
  QueryableHandle() = default;
  std::shared_ptr<FeedQueue<RawQuery>> queue_;
  tvko_queryable* raw_ = nullptr;
};

}  // namespace bus::zenoh
