#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/panic.hpp"
#include "support.hpp"

namespace {

using namespace bus_test;
using bus::error::ZenohError;
using bus::publisher::Publisher;
using bus::session::Bus;
using bus::session::BusConfig;
using bus::subscriber::Subscriber;

Subscriber subscribe(const SessionHandle& s, const std::string& key) {
  auto sub = run(Subscriber::with_session(key, s));
  if (!sub.ok()) throw std::runtime_error(sub.error().display());
  return std::move(sub).value();
}

TEST(Session, OpensFromBusConfigWithItsEndpoints) {
  // A Bus opened from settings listens where they say: a second session
  // that only connects there can reach it.
  int port = free_port();
  Bus bus = run(Bus::open(BusConfig{"peer", std::nullopt, std::vector<std::string>{endpoint(port)}, std::nullopt}));
  ASSERT_TRUE(bus.session());
  auto other = open_loopback(std::nullopt, {port});
  auto key = unique_key("open");
  auto sub = subscribe(bus.session(), key);
  sync_subscriber(other, sub);
  ASSERT_TRUE(run(Publisher{key, other}.publish("over tcp")).ok());
  EXPECT_EQ(run(sub.recv_with_timeout(5s)), std::optional<std::string>("over tcp"));
}

TEST(Session, RefusedConfigurationFallsBackToTheDefault) {
  struct Case {
    const char* name;
    std::string text;
    bool default_used;
  };
  const std::vector<Case> cases = {
      {"invalid endpoint", bus::session::config_text({"peer", std::vector<std::string>{"not an endpoint"}, {}, {}}),
       true},
      {"unreadable text", "{mode: ", true},
      {"unknown mode", R"({"mode": "sideways"})", true},
      {"accepted text", loopback_config(std::nullopt), false},
  };
  for (const auto& c : cases) {
    bool used_default = false;
    auto s = bus::zenoh::open_session(c.text, &used_default);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error();
    EXPECT_EQ(used_default, c.default_used) << c.name;
  }
  // Through the public path too: no error, a working session.
  Bus bus = run(Bus::open(BusConfig{"peer", std::vector<std::string>{"garbage"}, std::nullopt, std::nullopt}));
  auto key = unique_key("fallback");
  auto sub = subscribe(bus.session(), key);
  ASSERT_TRUE(run(bus.publish(key, "local")).ok());
  EXPECT_EQ(run(sub.recv_with_timeout(5s)), std::optional<std::string>("local"));
}

TEST(Session, ListenPortTakenIsAnUnrecoverableFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  try {
    run(bus::session::open_session(loopback_config(port)));
    ADD_FAILURE() << "opening on a taken port succeeded";
  } catch (const core::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("failed to open the bus session: "), std::string::npos) << p.what();
  }
  ::close(fd);
}

TEST(Session, StaysOpenWhileAnyHandleLives) {
  auto pair = std::make_unique<SessionPair>();
  auto key = unique_key("handles");
  Bus bus(pair->b);
  std::weak_ptr<bus::zenoh::Session> watch = pair->b;
  pair->b.reset();
  {
    Bus clone = bus;  // dropping a clone leaves the session open
  }
  SessionHandle kept = Bus(bus).into_session();
  auto sub = subscribe(pair->a, key);
  sync_subscriber(kept, sub);
  { Bus gone = std::move(bus); }
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(run(Publisher{key, kept}.publish("still open")).ok());
  EXPECT_EQ(run(sub.recv_with_timeout(5s)), std::optional<std::string>("still open"));
  kept.reset();
  // The put just made holds the session until the layer has taken it: the
  // message arriving does not mean its job has let go yet.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
  // The subscriber on the other session stays usable after the peer closed.
  EXPECT_EQ(run(sub.recv_with_timeout(100ms)), std::nullopt);
}

TEST(PubSub, DeliversInOrderAcrossSessions) {
  SessionPair pair;
  auto key = unique_key("order");
  auto sub = subscribe(pair.a, key);
  sync_subscriber(pair.b, sub);
  Publisher pub{key, pair.b};
  std::vector<std::string> sent = {"", "abc", "12345678", "123456789", std::string(64, 'x'), std::string(5000, 'z'),
                                   "\xe2\x80\x94 dash"};
  for (const auto& t : sent) ASSERT_TRUE(run(pub.publish(t)).ok());
  for (const auto& t : sent) EXPECT_EQ(run(sub.recv_with_timeout(5s)), std::optional<std::string>(t));
}

TEST(PubSub, PublishAndSubscribeErrors) {
  SessionPair pair;
  // Keys the layer rejects.
  for (std::string bad : {"", "a//b", "a/b/", "a?b"}) {
    auto p = run(Publisher{bad, pair.a}.publish("x"));
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().kind(), ZenohError::Kind::Session) << bad;
    EXPECT_EQ(p.error().display().rfind("Session error: ", 0), 0u) << p.error().display();
    auto b = run(Bus(pair.a).publish(bad, "x"));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind(), ZenohError::Kind::Session);
    auto s = run(Subscriber::with_session(bad, pair.a));
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().display().rfind("Subscriber error: ", 0), 0u) << s.error().display();
  }
  // No session.
  auto none = run(Publisher{"a/b", nullptr}.publish("x"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "Not connected");
  // A subscriber without a subscription receives nothing.
  Subscriber bare("a/b", pair.a);
  EXPECT_EQ(run(bare.recv()), std::nullopt);
  EXPECT_EQ(run(bare.recv_with_timeout(0ms)), std::nullopt);
}

TEST(PubSub, ZeroTimeoutTakesOnlyWhatIsWaiting) {
  SessionPair pair;
  auto key = unique_key("zero");
  auto sub = subscribe(pair.a, key);
  sync_subscriber(pair.b, sub);
  EXPECT_EQ(run(sub.recv_with_timeout(0ms)), std::nullopt);
  ASSERT_TRUE(run(Publisher{key, pair.b}.publish("waiting")).ok());
  // Wait until it sits in the queue, then a zero time-out takes it.
  for (int i = 0; i < 500 && sub.subscription->queue().size() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(sub.recv_with_timeout(0ms)), std::optional<std::string>("waiting"));
  EXPECT_EQ(run(sub.recv_with_timeout(0ms)), std::nullopt);
}

TEST(PubSub, TimeoutThatOverflowsTheClockWaitsWithoutDeadline) {
  SessionPair pair;
  auto key = unique_key("forever");
  auto sub = subscribe(pair.a, key);
  sync_subscriber(pair.b, sub);
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    (void)run(Publisher{key, pair.b}.publish("late"));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = run(sub.recv_with_timeout(std::chrono::hours::max()));
  later.join();
  EXPECT_EQ(got, std::optional<std::string>("late"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  // A plain finite time-out still gives up.
  EXPECT_EQ(run(sub.recv_with_timeout(50ms)), std::nullopt);
}

TEST(PubSub, AbandonedWaitConsumesNothing) {
  SessionPair pair;
  auto key = unique_key("abandon");
  auto sub = subscribe(pair.a, key);
  sync_subscriber(pair.b, sub);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(sub.recv_with_timeout(1ms)), std::nullopt);
  ASSERT_TRUE(run(Publisher{key, pair.b}.publish("one")).ok());
  ASSERT_TRUE(run(Publisher{key, pair.b}.publish("two")).ok());
  EXPECT_EQ(run(sub.recv_with_timeout(5s)), std::optional<std::string>("one"));
  EXPECT_EQ(run(sub.recv_with_timeout(5s)), std::optional<std::string>("two"));
}

TEST(PubSub, LateReaderHoldsNothingBackAndLosesNothing) {
  SessionPair pair;
  auto key = unique_key("full");
  auto sub = subscribe(pair.a, key);
  sync_subscriber(pair.b, sub);
  Publisher pub{key, pair.b};
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(pub.publish("m" + std::to_string(i))).ok());
  // Past the 256 of the layer's own queues, all wait for the reader.
  auto& queue = sub.subscription->queue();
  for (int i = 0; i < 1000 && queue.size() < 300; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    auto got = run(sub.recv_with_timeout(10s));
    ASSERT_EQ(got, std::optional<std::string>("m" + std::to_string(i)));
  }
  EXPECT_EQ(run(sub.recv_with_timeout(100ms)), std::nullopt);
}

TEST(PubSub, DroppingASubscriberWithAFullQueueReturns) {
  SessionPair pair;
  auto key = unique_key("blocked");
  auto sub = std::make_unique<Subscriber>(subscribe(pair.a, key));
  sync_subscriber(pair.b, *sub);
  Publisher pub{key, pair.b};
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(run(pub.publish("m" + std::to_string(i))).ok());
  auto& queue = sub->subscription->queue();
  for (int i = 0; i < 1000 && queue.size() < 300; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(queue.size(), 300u);
  sub.reset();
  // The link still works afterwards.
  auto again = subscribe(pair.a, key + "/again");
  sync_subscriber(pair.b, again);
  ASSERT_TRUE(run(Publisher{key + "/again", pair.b}.publish("after")).ok());
  EXPECT_EQ(run(again.recv_with_timeout(5s)), std::optional<std::string>("after"));
}

// Two sessions whose large payloads travel in fragments over tcp (no shared
// memory between them).
// `a` publishes, `b` subscribes. `a` connects: by the time it is open it has
// read what `b` held, so it sends `b` only what `b`'s subscriptions asked for
// and a subscription it has heard of gets everything after (a session that
// listens sends a new peer everything until it has read that, then nothing
// for a subscription it has not read yet).
struct FragmentingPair {
  int port = free_port();
  SessionHandle b = open(port, {});
  SessionHandle a = open(std::nullopt, {port});

  static SessionHandle open(std::optional<int> listen, std::vector<int> connect) {
    auto c = nlohmann::json::parse(loopback_config(listen, std::move(connect)));
    c["transport"]["shared_memory"]["enabled"] = false;
    return run(bus::session::open_session(c.dump()));
  }
};

// A raw payload put on `key` from `s`.
void put_raw(const SessionHandle& s, const std::string& key, const Bytes& payload) {
  auto pub = bus::zenoh::PublisherHandle::declare(*s, key);
  ASSERT_TRUE(pub.ok()) << pub.error();
  ASSERT_TRUE(pub.value().put(payload).ok());
}

// Reads `witness`, a second subscription of the receiving session, until
// `marker`: everything sent before it has reached that session's queues.
void wait_for_marker(Subscriber& witness, const std::string& marker, int bound) {
  for (int i = 0; i < bound; ++i) {
    auto got = run(witness.recv_with_timeout(10s));
    ASSERT_TRUE(got);
    if (*got == marker) return;
  }
  FAIL() << marker << " never arrived";
}

TEST(PubSub, LargePayloadsInFragmentsAreReadWhole) {
  FragmentingPair pair;
  auto key = unique_key("fragments");
  auto sub = subscribe(pair.b, key);
  sync_subscriber(pair.a, sub);
  const std::size_t mib = std::size_t{1} << 20;
  // Two-byte characters one byte off the fragment edges, so some straddle them.
  std::string accented = "y";
  while (accented.size() < mib) accented += "\xc3\xa9";
  Bytes bad_utf8 = encoded(std::string(mib, 'b'));
  bad_utf8[mib / 2] = 0xff;
  Bytes outside = encoded(std::string(mib, 'o'));
  outside[outside.size() - 1] = 0x00;  // the text would start past the payload's end
  struct Case {
    Bytes payload;
    std::optional<std::string> text;  // none: does not decode
    bool kept;                        // left in the layer's buffers
  };
  std::vector<Case> cases = {
      {encoded(std::string(mib, 'a')), std::string(mib, 'a'), true},
      {encoded(accented), accented, true},
      {bad_utf8, std::nullopt, true},
      {outside, std::nullopt, true},
      {encoded(std::string(65536, 'c')), std::string(65536, 'c'), false},
      {encoded(std::string(3 * mib + 7, 'd')), std::string(3 * mib + 7, 'd'), true},
      {encoded("small"), std::string("small"), false},
  };
  for (auto& c : cases) put_raw(pair.a, key, c.payload);
  for (auto& c : cases) put_raw(pair.a, key, c.payload);

  // As queued, then through the subscriber, which skips what does not decode.
  auto& queue = sub.subscription->queue();
  for (auto& c : cases) {
    auto sample = run(queue.pop(core::rt::deadline_after(10s)));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->kept != nullptr, c.kept) << c.payload.size();
    EXPECT_EQ(sample->ready(), c.text.has_value()) << c.payload.size();
    if (c.text) EXPECT_TRUE(sample->text_copy() == *c.text) << c.payload.size();
  }
  for (auto& c : cases) {
    if (!c.text) continue;
    auto got = run(sub.recv_text_until(core::rt::deadline_after(10s)));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == *c.text) << got->size() << " bytes instead of " << c.text->size();
  }
  EXPECT_EQ(run(sub.recv_text_until(core::rt::deadline_after(100ms))), std::nullopt);
}

TEST(PubSub, LargePayloadsStayInTheLayersBuffersOnlyWhileTheReaderKeepsUp) {
  FragmentingPair pair;
  auto key = unique_key("keeps-up");
  auto sub = subscribe(pair.b, key);
  sync_subscriber(pair.a, sub);
  // A second subscription of the same session tells when all has arrived.
  auto witness = subscribe(pair.b, key);
  sync_subscriber(pair.a, witness);
  while (sub.subscription->queue().try_pop()) {
  }
  auto& queue = sub.subscription->queue();
  const std::string text(65536, 'k');
  // Read as it comes: left where the layer received it.
  put_raw(pair.a, key, encoded(text));
  auto first = run(queue.pop(core::rt::deadline_after(10s)));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->kept);
  EXPECT_TRUE(first->ready() && first->text_copy() == text);
  // Left unread: once the queue holds its share, the rest are copies.
  const std::size_t share = bus::zenoh::kKeptWhileUnder;
  const int sent = static_cast<int>(2 * share / text.size());
  for (int i = 0; i < sent; ++i) put_raw(pair.a, key, encoded(text));
  put_raw(pair.a, key, encoded("end"));
  ASSERT_NO_FATAL_FAILURE(wait_for_marker(witness, "end", sent + 2));
  std::size_t pinned = 0;
  int kept = 0;
  bool last_kept = true;
  for (int i = 0; i < sent; ++i) {
    auto sample = run(queue.pop(core::rt::deadline_after(10s)));
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->ready() && sample->text_copy() == text) << i;
    last_kept = sample->kept != nullptr;
    if (last_kept) {
      ++kept;
      pinned += bus::zenoh::feed_weight(*sample);
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_FALSE(last_kept);
  EXPECT_LT(pinned, share + 2 * bus::zenoh::kLayerBuffer);
}

TEST(PubSub, KeptPayloadsCountTheBuffersTheyHold) {
  FragmentingPair pair;
  auto key = unique_key("kept-weight");
  // Room for ten 1 MiB texts counted by their size, but for fewer counted by
  // the receive buffers (up to 64 KiB each) their fragments hold.
  const std::size_t mib = std::size_t{1} << 20;
  const std::size_t limit = 10 * mib + mib / 2;
  auto made = bus::zenoh::Subscription::declare(*pair.b, key, limit);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& queue = made.value()->queue();
  // A second subscription of the same session tells when all has arrived.
  auto witness = subscribe(pair.b, key);
  sync_subscriber(pair.a, witness);
  const int sent = 16;
  for (int i = 0; i < sent; ++i) put_raw(pair.a, key, encoded(std::to_string(i % 10) + std::string(mib, 'w')));
  put_raw(pair.a, key, encoded("end"));
  put_raw(pair.a, key, encoded("after end"));
  ASSERT_NO_FATAL_FAILURE(wait_for_marker(witness, "after end", sent + 2));
  std::size_t held = 0;
  std::string firsts;
  while (auto sample = queue.try_pop()) {
    ASSERT_TRUE(sample->ready());
    if (!sample->kept) continue;  // probes and markers
    held += sample->parts.size() * bus::zenoh::kLayerBuffer + bus::zenoh::kItemOverhead;
    firsts += sample->text_copy().substr(0, 1);
  }
  // The oldest went; what stayed holds no more buffers than the limit allows.
  ASSERT_FALSE(firsts.empty());
  EXPECT_EQ(firsts, std::string("789012345").substr(9 - std::min<std::size_t>(firsts.size(), 9)));
  EXPECT_LT(firsts.size(), static_cast<std::size_t>(sent));
  EXPECT_LE(held, limit);
}

TEST(PubSub, MulticastScoutingInsideThePrivateNamespace) {
  if (!private_network_namespace()) GTEST_SKIP() << "needs the private network namespace (loopback only)";
  // Default settings: multicast scouting finds the other peer.
  Bus first = run(Bus::open(BusConfig{}));
  Bus second = run(Bus::open(BusConfig{}));
  auto key = unique_key("scouting");
  auto sub = subscribe(second.session(), key);
  bool heard = false;
  for (int i = 0; i < 300 && !heard; ++i) {
    ASSERT_TRUE(run(first.publish(key, "found")).ok());
    heard = run(sub.recv_with_timeout(50ms)) == std::optional<std::string>("found");
  }
  EXPECT_TRUE(heard);
}

}  // namespace

namespace spill {

using bus::codec::Bytes;
using bus::zenoh::FeedQueue;
using bus::zenoh::kItemOverhead;

TEST(FeedQueue, FeedingNeverWaitsAndDropsTheOldestPastItsLimit) {
  // Room for five 100-byte items; twenty are fed without anyone reading.
  FeedQueue<Bytes> q("test queue", 5 * (100 + kItemOverhead));
  for (int i = 0; i < 20; ++i) {
    Bytes item(100, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(q.push(item));
  }
  std::vector<int> kept;
  while (auto item = q.try_pop()) kept.push_back((*item)[0]);
  EXPECT_EQ(kept, (std::vector<int>{15, 16, 17, 18, 19}));

  // One item larger than the limit is still kept: the reader gets it.
  Bytes big(10 * (100 + kItemOverhead), 7);
  ASSERT_TRUE(q.push(big));
  EXPECT_EQ(q.size(), 1u);
  q.close();
  Bytes late(1, 1);
  EXPECT_FALSE(q.push(late));
}

TEST(FeedQueue, DroppedItemsAreReleasedOnTheReaderSide) {
  std::vector<std::size_t> released;
  std::thread::id feeder;
  std::vector<std::thread::id> released_on;
  FeedQueue<bus::zenoh::RawQuery> q("queries", 3 * (10 + kItemOverhead), [&](bus::zenoh::RawQuery& dropped) {
    released.push_back(dropped.payload.size());
    released_on.push_back(std::this_thread::get_id());
  });
  std::thread t([&] {
    feeder = std::this_thread::get_id();
    for (std::size_t n = 1; n <= 5; ++n) {
      bus::zenoh::RawQuery raw{nullptr, true, Bytes(10 + n, 0)};
      q.push(raw);
    }
  });
  t.join();
  EXPECT_TRUE(released.empty());  // not on the feeding thread
  auto first = q.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), 14u);
  EXPECT_EQ(released, (std::vector<std::size_t>{11, 12, 13}));
  for (auto id : released_on) EXPECT_NE(id, feeder);
}

// Items a reader took and gives back (it was cancelled before handing them
// over) reach a reader that is already waiting at once, in order, however it
// waits: a task parked in pop(), a thread in wait_ready(), a waiter.
TEST(FeedQueue, ItemsGivenBackReachAReaderAlreadyWaiting) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const auto give_back_later = [](FeedQueue<Bytes>& q) {
    return std::thread([&q] {
      std::this_thread::sleep_for(50ms);
      std::deque<Bytes> taken;
      taken.push_back(Bytes(1, 1));
      taken.push_back(Bytes(1, 2));
      q.put_back(taken);
      EXPECT_TRUE(taken.empty());
    });
  };
  const auto rest_is_second = [](FeedQueue<Bytes>& q) {
    auto second = q.try_pop();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[0], 2);
    EXPECT_FALSE(q.try_pop());
  };

  {
    SCOPED_TRACE("a task in pop()");
    FeedQueue<Bytes> q("pop");
    auto t = give_back_later(q);
    const auto start = Clock::now();
    auto first = run(q.pop(Clock::now() + 10s));
    t.join();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1);
    EXPECT_LT(Clock::now() - start, 5s);
    rest_is_second(q);
  }
  {
    SCOPED_TRACE("a thread in wait_ready()");
    FeedQueue<Bytes> q("wait_ready");
    auto t = give_back_later(q);
    const auto start = Clock::now();
    EXPECT_TRUE(q.wait_ready(Clock::now() + 10s));
    EXPECT_LT(Clock::now() - start, 5s);
    t.join();
    auto first = q.try_pop();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1);
    rest_is_second(q);
  }
  {
    SCOPED_TRACE("a waiter");
    FeedQueue<Bytes> q("waiter");
    std::optional<Bytes> out;
    std::uint64_t ticket = 0;
    std::promise<std::optional<Bytes>> handed;
    auto taken = q.take_or_wait(out, [&handed](std::optional<Bytes> item) { handed.set_value(std::move(item)); }, ticket);
    ASSERT_EQ(taken, FeedQueue<Bytes>::Taken::Waiting);
    auto t = give_back_later(q);
    auto fut = handed.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    t.join();
    auto first = fut.get();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1);
    rest_is_second(q);
  }
}

}  // namespace spill
