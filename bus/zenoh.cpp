/*
 * Wraps the C shim in owning C++ objects and carries what arrives on the layer's threads over to
 * readers. Callbacks put samples, replies and queries into queues or sinks, reached through a
 * heap-allocated context that the layer returns once through a drop callback, which also ends the
 * queue or sink. Sessions are registered in a process-wide set so that close_all can flush them
 * and wait for closes already under way. After a fork the child holds its parent's objects but
 * none of its threads, so inherited() is checked before the shim is used and such objects are left
 * alone.
 */
#include "bus/zenoh.hpp"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "bus/outbox.hpp"
#include "core/log.hpp"
#include "core/log_summed.hpp"
#include "core/sync.hpp"
#include "core/utf8.hpp"

namespace bus::zenoh {

namespace {

// The context is a heap-allocated shared_ptr that only this call frees. The queue is ended first
// so that a waiting reader learns nothing more will come. Exceptions stop here because the caller
// is C code and the function is noexcept.
template <class Q>
void drop_queue_ctx(void* ctx) noexcept {
  auto* q = static_cast<std::shared_ptr<Q>*>(ctx);
  try {
    (*q)->end();
  } catch (...) {
  }
  delete q;
}

extern "C" void on_sample(void* ctx, const tvko_payload* lent, const tvko_slice* slices, size_t count,
                          size_t len) noexcept {
  try {
    auto& q = *static_cast<std::shared_ptr<FeedQueue<Sample>>*>(ctx);
    // A large payload may stay in the layer's receive buffers: no copy and
    // no scan on the layer's thread. Others are copied once, straight from
    // their parts.
    if (len >= kKeepFrom && worth_keeping(count, len, q->held())) {
      // If keeping fails, control falls through to the copying path, so the sample is still
      // delivered.
      Sample sample;
      if (sample.keep(lent, slices, count, len)) {
        q->push(sample);
        return;
      }
    }
    // Refills a spent sample when the reader gave one back: no fresh memory.
    Sample sample = q->spare().value_or(Sample());
    if (count == 1) {
      sample.payload.assign(slices[0].data, slices[0].data + slices[0].len);
    } else {
      sample.payload.resize(len);
      std::size_t at = 0;
      // The position advances before the index, so it adds the length of the part just copied.
      // Parts of 3 and 5 bytes with len 8 land at 0 and 3 and end at 8. A part that would pass len
      // stops the loop, and the resize below cuts the payload to what was written.
      for (std::size_t i = 0; i < count && at + slices[i].len <= len; at += slices[i].len, ++i) {
        if (slices[i].len) std::memcpy(sample.payload.data() + at, slices[i].data, slices[i].len);
      }
      sample.payload.resize(at);
    }
    // Copied samples are decoded here, on the layer's thread; kept ones are left unchecked for the
    // reader.
    sample.decode();
    q->push(sample);
  } catch (...) {
  }
}

extern "C" void on_sample_queue_drop(void* ctx) noexcept { drop_queue_ctx<FeedQueue<Sample>>(ctx); }

extern "C" void on_reply(void* ctx, int ok, const uint8_t* data, size_t len, const uint8_t* enc,
                         size_t enc_len) noexcept {
  try {
    auto& q = *static_cast<std::shared_ptr<ReplyQueue>*>(ctx);
    ReplyItem item;
    item.ok = ok != 0;
    item.payload.assign(data, data + len);
    // The encoding stays empty when the reply carries none.
    if (enc && enc_len) item.encoding.assign(reinterpret_cast<const char*>(enc), enc_len);
    q->push(item);
  } catch (...) {
  }
}

extern "C" void on_reply_queue_drop(void* ctx) noexcept { drop_queue_ctx<ReplyQueue>(ctx); }

extern "C" void on_sink_reply(void* ctx, int ok, const uint8_t* data, size_t len, const uint8_t* enc,
                              size_t enc_len) noexcept {
  try {
    ReplyItem item;
    item.ok = ok != 0;
    item.payload.assign(data, data + len);
    if (enc && enc_len) item.encoding.assign(reinterpret_cast<const char*>(enc), enc_len);
    (*static_cast<std::shared_ptr<ReplySink>*>(ctx))->reply(item);
  } catch (...) {
  }
}

extern "C" void on_sink_end(void* ctx) noexcept {
  auto* sink = static_cast<std::shared_ptr<ReplySink>*>(ctx);
  try {
    (*sink)->end();
  } catch (...) {
  }
  // Frees the layer's share only; the sink itself lives on while another holder has it.
  delete sink;
}

// What a queryable's callbacks share: its queue and the largest payload copied.
struct QueryFeed {
  std::shared_ptr<FeedQueue<RawQuery>> queue;
  std::size_t max_payload;
};

extern "C" int on_query(void* ctx, tvko_query* query, int has_payload, const tvko_slice* slices, size_t count,
                        size_t len) noexcept {
  try {
    auto& feed = *static_cast<QueryFeed*>(ctx);
    // The raw query is still the layer's at this point. It passes to the queue only when 1 is
    // returned, so an exception, which returns 0, must not release it.
    RawQuery raw{query, has_payload != 0, Bytes(), len};
    // A payload over the limit is never copied: the reader sees its size only.
    if (len <= feed.max_payload) {
      raw.payload.resize(len);
      std::size_t at = 0;
      for (std::size_t i = 0; i < count && at + slices[i].len <= len; at += slices[i].len, ++i) {
        if (slices[i].len) std::memcpy(raw.payload.data() + at, slices[i].data, slices[i].len);
      }
      raw.payload.resize(at);
      // The size now counts the bytes copied. For a payload over the limit it keeps the announced
      // length while the payload stays empty, which is how a reader tells the two apart.
      raw.size = at;
    }
    return feed.queue->push(raw) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void on_query_queue_drop(void* ctx) noexcept {
  auto* feed = static_cast<QueryFeed*>(ctx);
  try {
    feed->queue->end();
  } catch (...) {
  }
  delete feed;
}

// The fork generation in which this process started the layer (kNotStarted:
// it has not).
constexpr std::uint64_t kNotStarted = UINT64_MAX;
std::atomic<std::uint64_t> started_in{kNotStarted};

// Sessions closed so far, and whether a trim_closing task is on.
std::atomic<std::uint64_t> sessions_closed{0};
std::atomic<bool> trimming{false};

// Gives memory back once no session has closed for a while: the links a
// session was still setting up when it closed go on their own a little later.
core::rt::Task<void> trim_closing() {
  std::uint64_t seen = 0;
  do {
    // Read before the sleep, so a close during the two seconds changes the count and brings
    // another round. With 4 closes seen and 5 after the sleep, memory is trimmed and the wait
    // repeats; still 5 next time ends the loop.
    seen = sessions_closed.load();
    co_await core::rt::sleep(std::chrono::seconds(2));
    give_back_memory();
  } while (sessions_closed.load() != seen);
  trimming.store(false);
  // A close between the last check and the store started no task.
  if (sessions_closed.load() != seen && !trimming.exchange(true)) core::rt::spawn_detached(trim_closing());
}

// Sessions open, and those whose close is under way.
struct OpenSessions {
  core::sync::Mutex mutex;
  core::sync::CondVar closed;
  // Plain addresses, each taken out by its session's destructor under the mutex, so one found here
  // under the lock is still alive.
  std::unordered_set<Session*> open;
  // Closes begun by destructors and not yet finished; close_all waits for this to reach zero.
  std::size_t closing = 0;
};
OpenSessions* open_sessions = new OpenSessions();  // never destroyed: closes may end after exit began

// A forked child's sessions are its parent's, served by threads the child
// does not have: the child neither closes nor waits for them.
[[maybe_unused]] const int forget_in_child = pthread_atfork(nullptr, nullptr, [] {
  // A fresh object, not a cleared one: another thread of the parent may have held the old mutex at
  // the fork, and the child has no thread that would release it.
  open_sessions = new OpenSessions();
});

// Framing room kept below a peer's receive limit (see max_payload).
constexpr std::size_t kFraming = std::size_t{64} << 10;

}  // namespace

std::size_t max_payload() {
  // Worked out once. With the shim's 40 MiB this is 41943040 - 65536 = 41877504 bytes.
  static const std::size_t max = tvko_zenoh_max_message() - kFraming;
  return max;
}

std::optional<std::string> over_limit(std::size_t size) {
  // A payload of exactly the limit still passes; nullopt means it fits.
  if (size <= max_payload()) return std::nullopt;
  return fmt::format("a payload of {} bytes is over the limit of {} bytes that the bus's peers take", size,
                     max_payload());
}

void give_back_memory() {
  try {
    // Trimming walks the heap and can take a while, so it runs on the blocking pool. If the job
    // cannot be posted the memory merely stays with the allocator until a later trim.
    core::rt::post_blocking([] { malloc_trim(0); });
  } catch (...) {
  }
}

namespace {

// Ending a query tells its querier so, which waits while the querier's link
// is congested: a worker hands that to the blocking pool.
void end_query(tvko_query* raw, bool trim) {
  // Captures by value, because the job may run after this function has returned.
  const auto end = [raw, trim] {
    tvko_zenoh_query_drop(raw);
    // A large payload arrived in many receive buffers of the layer's threads.
    if (trim) give_back_memory();
  };
  if (core::rt::on_worker_thread()) {
    try {
      core::rt::post_blocking(end);
      return;
    } catch (...) {
      // No room for the job: end it here.
    }
  }
  // Reached on threads that are not workers, which may wait, and when posting failed.
  end();
}

}  // namespace

void trim_after_closes() {
  // Counted before the flag is tested: a task already running then sees the new count and goes
  // round again, so returning early loses no close.
  sessions_closed.fetch_add(1);
  if (trimming.exchange(true)) return;
  try {
    core::rt::spawn_detached(trim_closing());
  } catch (...) {
    // The flag is given back so that a later close can start the task.
    trimming.store(false);
  }
}

// Takes over a lent payload without copying it. The parts go on pointing at the same slices, which
// stay in place while the kept handle lives. On false nothing is held and the caller has to copy.
bool Sample::keep(const tvko_payload* lent, const tvko_slice* slices, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  parts.clear();
  parts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (slices[i].len) parts.emplace_back(slices[i].data, slices[i].len);
    total += slices[i].len;
  }
  // The slices must add up to the announced size, since later offsets are counted from the end of
  // the payload.
  if (total != size) {
    parts.clear();
    return false;
  }
  kept.reset(tvko_zenoh_payload_keep(lent));
  if (!kept) {
    parts.clear();
    return false;
  }
  payload.clear();
  kept_size = size;
  // No text has been looked for yet; the offsets stay zero until decode finds it.
  checked = false;
  decoded = ascii = false;
  text_at = text_len = 0;
  return true;
}

// Finds the single part that holds the whole range. With parts of 10 and 20 bytes, offset 12 and
// length 5 give index 1 and part start 10. Offset 8 and length 5 cross the border, so no part fits
// and the number of parts, 2, is returned.
std::size_t Sample::part_of(std::size_t at, std::size_t len, std::size_t* part_start) const {
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (at >= start && at + len <= start + parts[i].size()) {
      if (part_start) *part_start = start;
      return i;
    }
    start += parts[i].size();
  }
  return parts.size();
}

std::string_view Sample::text() const {
  if (!kept) return std::string_view(reinterpret_cast<const char*>(payload.data()) + text_at, text_len);
  if (text_len == 0) return std::string_view();
  std::size_t start = 0;
  const std::size_t i = part_of(text_at, text_len, &start);
  // A text that crosses parts has no single view, so this gives an empty one; text_copy joins such
  // a text. The views returned here point into the sample and end with its storage.
  if (i == parts.size()) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(parts[i].data()) + (text_at - start), text_len);
}

std::string Sample::text_copy() const {
  std::string out;
  out.reserve(text_len);
  // Going piece by piece also covers a text spread over several parts.
  each_piece([&out](std::string_view piece) { out.append(piece); });
  return out;
}

bool Sample::copy_ascii(char* out) {
  bool all = true;
  each_piece([&all, &out](std::string_view piece) {
    // The copy stands before the && so that a later piece is still processed after an earlier one
    // failed. The caller provides room at out for the whole text.
    all = core::utf8::copy_ascii(out, piece) && all;
    out += piece.size();
  });
  // A full ASCII copy doubles as the check, so no later scan is needed. On failure the flags stay
  // as they were.
  if (all) checked = decoded = ascii = true;
  return all;
}

void Sample::flatten() {
  if (!kept) return;
  // Joined into a separate buffer first, because the parts point into the kept payload and dangle
  // once it is released.
  Bytes joined;
  joined.reserve(kept_size);
  for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  parts.clear();
  kept.reset();
  kept_size = 0;
  payload = std::move(joined);
  // The handle is gone by now, so decode takes its contiguous branch and cannot come back here.
  decode();
}

bool Sample::locate_kept() {
  text_at = text_len = 0;
  // The root record is the last 8 bytes; a shorter payload has none, and the subtraction below
  // would wrap.
  if (kept_size < 8) return false;
  // The root record may straddle two parts.
  std::uint8_t root[8];
  std::size_t at = 0, filled = 0;
  for (const auto& p : parts) {
    // Position in the whole payload of the next root byte still missing. With parts of 60 and 4
    // bytes it starts at 56: the first part gives 4 bytes, then it is 60 and the second gives the
    // other 4.
    const std::size_t from = kept_size - 8 + filled;
    if (filled < 8 && from < at + p.size()) {
      const std::size_t n = std::min<std::size_t>(8 - filled, at + p.size() - from);
      std::memcpy(root + filled, p.data() + (from - at), n);
      filled += n;
    }
    at += p.size();
  }
  auto place = codec::Codec::place(kept_size, root);
  if (!place.ok()) return false;
  text_at = place.value().at;
  text_len = place.value().len;
  return true;
}

// Finds the text and checks it, leaving its place as an offset and a length. A copied payload is
// read in one piece; a kept one is located through its root record and scanned part by part.
// Without valid text, decoded is false and the length is zero.
void Sample::decode() {
  checked = true;
  decoded = ascii = false;
  if (!kept) {
    auto text = codec::Codec::locate(payload);
    text_at = text_len = 0;
    // An ASCII text needs no further check.
    ascii = text.ok() && core::utf8::ascii(text.value());
    decoded = ascii || (text.ok() && core::utf8::valid(text.value()));
    // An empty text counts as decoded and keeps the zero offsets, so its data pointer is not used
    // in a subtraction.
    if (!decoded || text.value().empty()) return;
    text_at = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(text.value().data()) - payload.data());
    text_len = text.value().size();
    return;
  }
  if (!locate_kept()) return;
  ascii = true;
  each_piece([this](std::string_view piece) { ascii = ascii && core::utf8::ascii(piece); });
  if (ascii) {
    decoded = true;
    return;
  }
  // Non-ASCII text: checked in one piece.
  if (!contiguous()) return flatten();
  decoded = core::utf8::valid(text());
  if (!decoded) text_at = text_len = 0;
}

void report_dropped(const std::string& label, std::uint64_t count, std::size_t limit) {
  // A reader that stays behind drops on every read: one line an interval.
  std::string name = label.empty() ? std::string("queue") : label;
  TVKO_WARN_SUMMED("bus::zenoh", name, count, [name, limit](std::uint64_t total) {
    // The shift turns bytes into MiB: a limit of 67108864 prints as 64.
    return fmt::format("dropped the {} oldest items of the {}: its reader fell more than {} MiB behind", total, name,
                       limit >> 20);
  });
}

bool inherited() {
  const std::uint64_t started = started_in.load(std::memory_order_acquire);
  // False as long as no session was ever opened, so a child forked before the first open can start
  // the layer itself.
  return started != kNotStarted && started != core::rt::fork_generation();
}

std::string take_error(char* err) {
  if (!err) return "unknown error";
  // Copied before the shim's text is freed; err must not be used after this call.
  std::string text(err);
  tvko_zenoh_string_free(err);
  return text;
}

Session::Session(tvko_session* raw) : raw_(raw), outbox_(std::make_shared<Outbox>()) {
  std::lock_guard lock(open_sessions->mutex);
  // The object's address is its registration, so a session has to stay where it was built until it
  // is destroyed.
  open_sessions->open.insert(this);
}

namespace {

void close_raw(tvko_session* raw, std::chrono::milliseconds wait) {
  char* err = nullptr;
  // Once the deadline has passed the remaining time is zero or negative, and a negative value
  // would become a huge unsigned wait. At least 1 ms is passed, so -5 becomes 1.
  if (tvko_zenoh_session_close(raw, static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 1)), &err) != 0) {
    TVKO_DEBUG("bus::zenoh", "closing a session: {}", take_error(err));
  }
}

}  // namespace

Session::~Session() {
  if (!raw_) return;
  if (inherited()) {
    leave_to_parent(outbox_);
    return;
  }
  OpenSessions* sessions = open_sessions;
  bool counted = false;
  {
    std::lock_guard lock(sessions->mutex);
    // Leaving the open set and being counted as closing happen under one lock, so close_all finds
    // the session in one state or the other, never in neither.
    counted = sessions->open.erase(this) != 0;
    if (counted) ++sessions->closing;
  }
  auto closed = [raw = raw_, sessions, counted] {
    // The handle is dropped before the count goes down, so a waiter that sees zero knows these
    // handles are gone.
    tvko_zenoh_session_drop(raw);
    trim_after_closes();
    if (!counted) return;
    {
      std::lock_guard lock(sessions->mutex);
      --sessions->closing;
    }
    sessions->closed.notify_all();
  };
  // Nothing left to send: closed here, as it always was.
  if (outbox_->sent()) {
    closed();
    return;
  }
  // Puts to send first: never waited for on the thread that let go of the session.
  auto close = [raw = raw_, outbox = outbox_, closed] {
    // One deadline covers both steps: the layer gets what the outbox left of kCloseWait.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    outbox->wait_sent(deadline);
    close_raw(raw, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    closed();
  };
  try {
    core::rt::post_blocking(close);
  } catch (...) {
    // A pool that takes no job leaves the close to this thread, so the session is still released
    // and counted down.
    close();
  }
}

// Flushes and closes the open sessions, then waits for closes that destructors had begun, all
// within one bound. The Session objects stay registered until their owners destroy them.
void Session::close_all(std::chrono::milliseconds bound) {
  if (inherited()) return;  // the parent's sessions: never touched here
  const auto deadline = std::chrono::steady_clock::now() + bound;
  OpenSessions* sessions = open_sessions;
  std::vector<std::pair<std::shared_ptr<Outbox>, tvko_session*>> open;
  {
    std::lock_guard lock(sessions->mutex);
    for (Session* s : sessions->open) {
      // A handle of our own: the session's owner may let go of it meanwhile.
      if (tvko_session* raw = tvko_zenoh_session_clone(s->raw_)) open.emplace_back(s->outbox_, raw);
    }
  }
  // Waited for without the mutex, so destructors can go on meanwhile. With a bound of 5000 ms,
  // 4800 ms spent here leave 200 for the closes.
  for (auto& [outbox, raw] : open) outbox->wait_sent(deadline);
  for (auto& [outbox, raw] : open) {
    close_raw(raw, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    tvko_zenoh_session_drop(raw);
  }
  std::unique_lock lock(sessions->mutex);
  sessions->closed.wait_until(lock, deadline, [sessions] { return sessions->closing == 0; });
}

core::Result<std::unique_ptr<Session>, std::string> open_session(std::string_view json5, bool* used_default,
                                                                 std::string* refusal) {
  if (inherited()) return core::Err{std::string(kForkedOpenText)};
  // Marked before the layer starts: a child forked from here on knows.
  std::uint64_t none = kNotStarted;
  // Only the first open records the generation; later ones find a value and leave it.
  started_in.compare_exchange_strong(none, core::rt::fork_generation(), std::memory_order_acq_rel);
  tvko_session* raw = nullptr;
  int fallback = 0;
  char* why = nullptr;
  char* err = nullptr;
  const int status = tvko_zenoh_session_open(json5.data(), json5.size(), &raw, &fallback, &why, &err);
  // Taken before the status is looked at, so the shim's text is released on failure too.
  std::string reason = why ? take_error(why) : std::string();
  if (status != 0) return core::Err{take_error(err)};
  if (used_default) *used_default = fallback != 0;
  if (refusal) *refusal = std::move(reason);
  return std::make_unique<Session>(raw);
}

core::Result<PublisherHandle, std::string> PublisherHandle::declare(const Session& s, std::string_view key) {
  if (inherited()) return core::Err{std::string(kForkedText)};
  tvko_publisher* raw = nullptr;
  char* err = nullptr;
  if (tvko_zenoh_publisher_declare(s.raw(), key.data(), key.size(), &raw, &err) != 0) {
    return core::Err{take_error(err)};
  }
  return PublisherHandle(raw);
}

core::Result<core::Unit, std::string> PublisherHandle::put(const Bytes& payload) const {
  if (inherited()) return core::Err{std::string(kForkedText)};
  char* err = nullptr;
  if (tvko_zenoh_publisher_put(raw_, payload.data(), payload.size(), &err) != 0) return core::Err{take_error(err)};
  return core::Unit{};
}

core::Result<core::Unit, std::string> PublisherHandle::put(std::string_view head,
                                                           std::span<const std::uint8_t> tail) const {
  if (inherited()) return core::Err{std::string(kForkedText)};
  char* err = nullptr;
  if (tvko_zenoh_publisher_put_parts(raw_, reinterpret_cast<const uint8_t*>(head.data()), head.size(), tail.data(),
                                     tail.size(), &err) != 0) {
    return core::Err{take_error(err)};
  }
  return core::Unit{};
}

core::Result<core::Unit, std::string> PublisherHandle::put(PutBuffer&& payload) const {
  if (inherited()) return core::Err{std::string(kForkedText)};
  char* err = nullptr;
  const std::size_t len = std::exchange(payload.len_, 0);
  const std::size_t cap = std::exchange(payload.cap_, 0);
  // The shim takes the buffer even when the put fails, so the pointer is cleared as it is handed
  // over and the destructor frees nothing. In a forked child the early return leaves the buffer
  // with its owner.
  if (tvko_zenoh_publisher_put_buffer(raw_, std::exchange(payload.data_, nullptr), len, cap, &err) != 0) {
    return core::Err{take_error(err)};
  }
  return core::Unit{};
}

PutBuffer::PutBuffer(std::size_t len) : len_(len) {
  data_ = tvko_zenoh_buffer_new(len, &cap_);
  // A constructor that throws runs no destructor, and there is no buffer to free.
  if (data_ == nullptr) throw std::bad_alloc();
}

PutBuffer::~PutBuffer() {
  // Released by capacity, which can differ from the length asked for.
  if (data_) tvko_zenoh_buffer_drop(data_, cap_);
}

PublisherHandle::~PublisherHandle() {
  if (raw_ && !inherited()) tvko_zenoh_publisher_drop(raw_);
}

core::Result<std::unique_ptr<Subscription>, std::string> Subscription::declare(const Session& s,
                                                                               std::string_view key,
                                                                               std::size_t limit) {
  if (inherited()) return core::Err{std::string(kForkedText)};
  std::unique_ptr<Subscription> sub(new Subscription());
  sub->queue_ = std::make_shared<FeedQueue<Sample>>(fmt::format("subscription on {}", key), limit);
  // The layer gets its own share of the queue, so a callback still running after the Subscription
  // is gone finds it alive. The drop callback frees this share, also when declaring fails, so the
  // error path must not.
  auto* ctx = new std::shared_ptr<FeedQueue<Sample>>(sub->queue_);
  char* err = nullptr;
  if (tvko_zenoh_subscriber_declare(s.raw(), key.data(), key.size(), on_sample, on_sample_queue_drop, ctx,
                                    &sub->raw_, &err) != 0) {
    return core::Err{take_error(err)};
  }
  return sub;
}

Subscription::~Subscription() {
  // The queue's lock and wake-up belong to the parent's threads.
  if (inherited()) {
    leave_to_parent(queue_);
    return;
  }
  // The queue is closed before the layer is told, so it takes part in no further delivery to a
  // reader while undeclaring is under way.
  if (queue_) queue_->close();
  if (raw_) tvko_zenoh_subscriber_drop(raw_);
}

core::Result<std::shared_ptr<ReplyQueue>, std::string> get(const Session& s, std::string_view key,
                                                            const Bytes& payload,
                                                            std::optional<std::uint64_t> timeout_ms,
                                                            std::size_t limit) {
  if (inherited()) return core::Err{std::string(kForkedText)};
  if (auto why = over_limit(payload.size())) return core::Err{std::move(*why)};
  auto queue = std::make_shared<ReplyQueue>(fmt::format("replies to a query on {}", key), limit);
  auto* ctx = new std::shared_ptr<ReplyQueue>(queue);
  char* err = nullptr;
  // Presence and value go separately, so a timeout of 0 ms stays distinct from none. Replies
  // arrive through on_reply, and the drop callback ends the queue after the last one.
  if (tvko_zenoh_get(s.raw(), key.data(), key.size(), payload.data(), payload.size(), timeout_ms ? 1 : 0,
                     timeout_ms.value_or(0), on_reply, on_reply_queue_drop, ctx, &err) != 0) {
    queue->close();
    return core::Err{take_error(err)};
  }
  return queue;
}

core::Status<std::string> get_into(const Session& s, std::string_view key, const Bytes& payload,
                                   std::optional<std::uint64_t> timeout_ms, std::shared_ptr<ReplySink> sink) {
  if (inherited()) {
    sink->end();
    return core::Err{std::string(kForkedText)};
  }
  if (auto why = over_limit(payload.size())) return core::Err{std::move(*why)};
  // The context now holds the caller's share of the sink; on_sink_end ends the sink and frees it,
  // on failure as well.
  auto* ctx = new std::shared_ptr<ReplySink>(std::move(sink));
  char* err = nullptr;
  if (tvko_zenoh_get(s.raw(), key.data(), key.size(), payload.data(), payload.size(), timeout_ms ? 1 : 0,
                     timeout_ms.value_or(0), on_sink_reply, on_sink_end, ctx, &err) != 0) {
    return core::Err{take_error(err)};
  }
  return core::Unit{};
}

IncomingQuery::~IncomingQuery() {
  if (!raw_ || inherited()) return;
  // Ending the query is what tells the querier that no more replies follow, so the object must
  // live until the last reply is sent.
  end_query(raw_, size_ >= kTrimFrom);
}

core::Result<core::Unit, std::string> IncomingQuery::reply(std::string_view key, const Bytes& payload) const {
  if (inherited()) return core::Err{std::string(kForkedText)};
  // Refused here with a clear text instead of being sent to a peer that would not take it.
  if (auto why = over_limit(payload.size())) return core::Err{std::move(*why)};
  char* err = nullptr;
  if (tvko_zenoh_query_reply(raw_, key.data(), key.size(), payload.data(), payload.size(), &err) != 0) {
    return core::Err{take_error(err)};
  }
  return core::Unit{};
}

core::Result<core::Unit, std::string> IncomingQuery::reply_err(std::string_view text) const {
  if (inherited()) return core::Err{std::string(kForkedText)};
  char* err = nullptr;
  if (tvko_zenoh_query_reply_err(raw_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &err) != 0) {
    return core::Err{take_error(err)};
  }
  return core::Unit{};
}

core::Result<std::unique_ptr<QueryableHandle>, std::string> QueryableHandle::declare(const Session& s,
                                                                                     std::string_view key,
                                                                                     std::size_t limit,
                                                                                     std::size_t max_payload) {
  if (inherited()) return core::Err{std::string(kForkedText)};
  std::unique_ptr<QueryableHandle> q(new QueryableHandle());
  // Queries dropped for a late reader are released on the reader's side.
  q->queue_ = std::make_shared<FeedQueue<RawQuery>>(fmt::format("queries on {}", key), limit, [](RawQuery& dropped) {
    // A raw query does not release itself. Clearing the pointer as it is passed on keeps it from
    // being ended twice.
    if (dropped.raw) end_query(std::exchange(dropped.raw, nullptr), false);
  });
  auto* ctx = new QueryFeed{q->queue_, max_payload};
  char* err = nullptr;
  if (tvko_zenoh_queryable_declare(s.raw(), key.data(), key.size(), on_query, on_query_queue_drop, ctx, &q->raw_,
                                   &err) != 0) {
    return core::Err{take_error(err)};
  }
  return q;
}

QueryableHandle::~QueryableHandle() {
  if (inherited()) {
    leave_to_parent(queue_);
    return;
  }
  if (queue_) {
    // Queries nobody read are still owned by the queue; each is ended so that its querier stops
    // waiting, before the queryable itself goes.
    for (auto& rest : queue_->close()) {
      if (rest.raw) end_query(rest.raw, false);
    }
  }
  if (raw_) tvko_zenoh_queryable_drop(raw_);
}

core::rt::Task<std::optional<IncomingQuery>> QueryableHandle::next() {
  auto raw = co_await queue_->pop();
  if (!raw) co_return std::nullopt;
  // Ownership moves from the raw record to the IncomingQuery, whose destructor ends the query.
  co_return std::optional<IncomingQuery>(std::in_place, raw->raw, raw->has_payload, std::move(raw->payload),
                                         raw->size);
}

}  // namespace bus::zenoh
