// Bus throughput and latency through our C++ layer, each beside the same
// traffic through raw shim calls in the same run.
//   publish -> subscribe: messages per second (two sessions over tcp on 127.0.0.1)
//   query -> reply: round trips per second
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bus/bus.hpp"
#include "bus_support.hpp"

namespace {

using namespace bench_bus;
using Clock = std::chrono::steady_clock;


// Publishes probes until the subscriber hears one, then drains.
void sync_subscriber(const SessionHandle& from, bus::subscriber::Subscriber& sub) {
  // Publishes on the subscriber's own key but from the other session, so a probe that arrives
  // proves the whole path works.
  bus::publisher::Publisher pub{sub.key, from};
  // Messages sent before the subscription is known to the publishing session are lost, hence the
  // repeated probes. With 50 ms for each wait, the loop gives up after about 10 s.
  for (int i = 0; i < 200; ++i) {
    (void)run(pub.publish("probe"));
    if (run(sub.recv_with_timeout(std::chrono::milliseconds(50)))) break;
  }
  // Reads until 100 ms pass in silence. Probes that arrive late would otherwise be counted as
  // benchmark messages.
  while (run(sub.recv_with_timeout(std::chrono::milliseconds(100)))) {
  }
}

// Queries until some replier answers.
void wait_for_queryable(const SessionHandle& session, const std::string& key) {
  for (int i = 0; i < 100; ++i) {
    auto q = bus::zenoh::get(*session, key, encoded("probe"), 2000);
    // Reads the reply stream to its end even after the first answer, so no probe is still running
    // when the caller starts its clock.
    int n = 0;
    while (core::rt::block_on(q.value()->pop())) ++n;
    if (n > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

constexpr int kMessages = 20000;
constexpr int kQueries = 2000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- publish -> subscribe ---------------------------------------------------

double ours_pubsub(const SessionPair& pair, const std::string& key) {
  auto sub = std::move(run(bus::subscriber::Subscriber::with_session(key, pair.b))).value();
  sync_subscriber(pair.a, sub);
  bus::publisher::Publisher pub{key, pair.a};
  std::atomic<int> received{0};
  // Not atomic: the reader task alone writes it while running, and this function reads it only
  // after the join.
  Clock::time_point last{};
  auto reader = [](bus::subscriber::Subscriber& sub, std::atomic<int>& received,
                   Clock::time_point& last) -> core::rt::Task<void> {
    while (received.load() < kMessages) {
      // Two seconds without a message end the reader. That wait does not lower the rate, because
      // the time is taken up to the last arrival.
      auto m = co_await sub.recv_with_timeout(std::chrono::seconds(2));
      if (!m) co_return;  // the rest was dropped under congestion
      received.fetch_add(1);
      last = Clock::now();
    }
  };
  auto writer = [](bus::publisher::Publisher& pub) -> core::rt::Task<void> {
    std::string text(32, 'm');
    for (int i = 0; i < kMessages; ++i) {
      // publish is handed an rvalue, so each pass gives away a fresh copy and keeps text intact
      // for the next.
      std::string copy = text;
      (void)co_await pub.publish(std::move(copy));
    }
  };
  auto t0 = Clock::now();
  // The reader starts before the writer so that it takes messages while they are being published.
  auto r = core::rt::spawn(reader(sub, received, last));
  core::rt::block_on(writer(pub));
  // The reader holds references to sub, received and last, so it must finish before this frame
  // ends.
  core::rt::block_on(r.join());
  // Measured to the last arrival, not to now: 20000 messages with the last one 0.5 s after the
  // start give 40000 msg/s.
  double secs = std::chrono::duration<double>(last - t0).count();
  if (received.load() < kMessages) std::printf("  (ours: %d of %d messages arrived)\n", received.load(), kMessages);
  return received.load() / secs;
}

struct RawCounter {
  // Raised in the subscriber callback while the benchmark thread reads it, hence atomic.
  std::atomic<int> count{0};
  std::mutex m;
  std::condition_variable cv;
};

// Ignores the payload, so the raw figure holds no decoding.
extern "C" void raw_on_sample(void* ctx, const tvko_payload*, const tvko_slice*, size_t, size_t) {
  auto* c = static_cast<RawCounter*>(ctx);
  // fetch_add returns the old value, so one is added to include this message: an old value of
  // 19999 makes 20000 and wakes the waiter.
  if (c->count.fetch_add(1) + 1 >= kMessages) c->cv.notify_all();
}
// The contexts passed with it are locals of the benchmark functions, so there is nothing to free.
extern "C" void raw_on_drop(void*) {}

double raw_pubsub(const SessionPair& pair, const std::string& key) {
  RawCounter counter;
  tvko_subscriber* sub = nullptr;
  char* err = nullptr;
  tvko_zenoh_subscriber_declare(pair.b->raw(), key.data(), key.size(), raw_on_sample, raw_on_drop, &counter, &sub,
                                &err);
  // Encoded once, before the clock starts, so the raw loop sends finished bytes.
  Bytes payload = encoded(std::string(32, 'm'));
  // Wait until the subscription reached the publishing session.
  for (int i = 0; i < 200 && counter.count.load() == 0; ++i) {
    tvko_publisher* p = nullptr;
    tvko_zenoh_publisher_declare(pair.a->raw(), key.data(), key.size(), &p, &err);
    tvko_zenoh_publisher_put(p, payload.data(), payload.size(), &err);
    tvko_zenoh_publisher_drop(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Gives probes still in flight time to land before the counter is reset; one landing later would
  // count as a message.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  counter.count = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    // Declaring and dropping a publisher for each message is part of the raw figure. Moving it out
    // of the loop would change what the ratio compares.
    tvko_publisher* p = nullptr;
    tvko_zenoh_publisher_declare(pair.a->raw(), key.data(), key.size(), &p, &err);
    tvko_zenoh_publisher_put(p, payload.data(), payload.size(), &err);
    tvko_zenoh_publisher_drop(p);
  }
  {
    std::unique_lock lock(counter.m);
    // The predicate is checked before waiting, so this returns at once if all messages are already
    // in. The limit of 5 s ends the wait when some were lost.
    counter.cv.wait_for(lock, std::chrono::seconds(5), [&] { return counter.count.load() >= kMessages; });
  }
  double secs = seconds_since(t0);
  int got = counter.count.load();
  if (got < kMessages) std::printf("  (raw: %d of %d messages arrived)\n", got, kMessages);
  // The callback writes to counter through a plain pointer, so the subscriber goes before that
  // local does.
  tvko_zenoh_subscriber_drop(sub);
  return got / secs;
}

// ---- query -> reply -----------------------------------------------------------

double ours_query(const SessionPair& pair, const std::string& key) {
  bus::queryable::QueryableWrapper w(key);
  w.set_handler(bus::queryable::echo_handler());
  (void)run(w.init(pair.a));
  (void)w.run();
  // Without this wait, the first timed queries could go out before session b knows of the
  // queryable.
  wait_for_queryable(pair.b, key);
  bus::query::Query q(key, pair.b);
  auto loop = [](bus::query::Query& q) -> core::rt::Task<int> {
    int ok = 0;
    for (int i = 0; i < kQueries; ++i) {
      auto r = co_await q.query("ping");
      if (r.ok()) ++ok;
    }
    co_return ok;
  };
  auto t0 = Clock::now();
  int ok = core::rt::block_on(loop(q));
  // Only answered queries count, while the time spent on failed ones stays in, so failures lower
  // the rate.
  return ok / seconds_since(t0);
}

// Passed as the callback's context, because a reply has to name the key it is sent on.
struct RawServer {
  std::string key;
};

extern "C" int raw_echo(void* ctx, tvko_query* q, int has, const tvko_slice* slices, size_t count, size_t len) {
  // The echo reply straight from the layer's thread: the floor of a reply.
  auto* s = static_cast<RawServer*>(ctx);
  char* err = nullptr;
  Bytes joined;
  // The payload can come in several slices, but the reply takes one pointer and one length. Slices
  // of 3 and 5 bytes become one block of 8.
  for (size_t i = 0; i < count; ++i) joined.insert(joined.end(), slices[i].data, slices[i].data + slices[i].len);
  if (has) tvko_zenoh_query_reply(q, s->key.data(), s->key.size(), joined.data(), len, &err);
  // An error text belongs to the caller and goes back through the shim's own free function.
  if (err) tvko_zenoh_string_free(err);
  return 0;  // not kept: the shim releases it
}

// State of a single query. The reply callbacks fill it under the mutex, and done tells the waiting
// thread that no more replies will come.
struct RawReplies {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int ok = 0;
};

extern "C" void raw_on_reply(void* ctx, int ok, const uint8_t*, size_t, const uint8_t*, size_t) {
  auto* r = static_cast<RawReplies*>(ctx);
  std::lock_guard lock(r->m);
  // Does not wake the waiter: a query may get several replies or none, so only the end callback
  // does that.
  if (ok) ++r->ok;
}
extern "C" void raw_on_reply_end(void* ctx) {
  auto* r = static_cast<RawReplies*>(ctx);
  std::lock_guard lock(r->m);
  r->done = true;
  // Notifying while the lock is held matters: the waiter cannot leave its wait and destroy this
  // object, condition variable included, until the lock is released.
  r->cv.notify_all();
}

double raw_query(const SessionPair& pair, const std::string& key) {
  RawServer server{key};
  tvko_queryable* qa = nullptr;
  char* err = nullptr;
  tvko_zenoh_queryable_declare(pair.a->raw(), key.data(), key.size(), raw_echo, raw_on_drop, &server, &qa, &err);
  wait_for_queryable(pair.b, key);
  Bytes payload = encoded("ping");
  int ok = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kQueries; ++i) {
    // Lives for one pass, and the callbacks hold its address, so the pass must not end before done
    // is set.
    RawReplies replies;
    tvko_zenoh_get(pair.b->raw(), key.data(), key.size(), payload.data(), payload.size(), 0, 0, raw_on_reply,
                   raw_on_reply_end, &replies, &err);
    std::unique_lock lock(replies.m);
    replies.cv.wait(lock, [&] { return replies.done; });
    ok += replies.ok;
  }
  double rate = ok / seconds_since(t0);
  // Dropped before server leaves scope, since raw_echo reads the key from it.
  tvko_zenoh_queryable_drop(qa);
  return rate;
}

}  // namespace

int main() {
  SessionPair pair;
  std::printf("bus benchmark (tcp on 127.0.0.1, %d messages, %d queries)\n", kMessages, kQueries);
  // Slots: 0 raw publish, 1 our publish, 2 raw query, 3 our query. The ratios below divide an even
  // slot by the odd one after it.
  double best[4] = {0, 0, 0, 0};
  for (int round = 0; round < 3; ++round) {
    // A braced list is evaluated from left to right, so the four runs never overlap and the raw
    // one comes first in each pair.
    double rates[4] = {raw_pubsub(pair, unique_key("raw-pub")), ours_pubsub(pair, unique_key("our-pub")),
                       raw_query(pair, unique_key("raw-query")), ours_query(pair, unique_key("our-query"))};
    std::printf("round %d\n", round + 1);
    std::printf("  publish->subscribe  ours %10.0f msg/s   raw %10.0f msg/s   raw/ours %.2fx\n", rates[1], rates[0],
                rates[0] / rates[1]);
    std::printf("  query->reply        ours %10.0f rt/s    raw %10.0f rt/s    raw/ours %.2fx\n", rates[3], rates[2],
                rates[2] / rates[3]);
    for (int i = 0; i < 4; ++i) best[i] = std::max(best[i], rates[i]);
  }
  std::printf("best of the rounds\n");
  std::printf("  publish->subscribe  ours %10.0f msg/s   raw %10.0f msg/s   raw/ours %.2fx\n", best[1], best[0],
              best[0] / best[1]);
  std::printf("  query->reply        ours %10.0f rt/s    raw %10.0f rt/s    raw/ours %.2fx\n", best[3], best[2],
              best[2] / best[3]);
  // Only printed, not checked: the program returns 0 whatever the ratios are. Raw 60000 against
  // ours 50000 would be exactly 1.20x.
  std::printf("target: raw/ours within 1.2x\n");
  return 0;
}
