// Our sessions against an independent peer: the eclipse-zenoh Python package
// in a second process, linked over tcp on 127.0.0.1.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace bus_test;
using bus::error::ZenohError;
using bus::publisher::Publisher;
using bus::query::Query;
using bus::queryable::QueryableWrapper;
using bus::queryable::ReplyItem;
using bus::queryable::ReplySender;
using bus::subscriber::Subscriber;
using Reply = core::Result<std::string, ZenohError>;
using nlohmann::json;

// The payloads of the layout table, written out independently of the codec.
struct Tabled {
  // What the session publishes or should read back.
  std::string text;
  // The same text as it travels, in lowercase hex with two digits a byte, the form in which the
  // Python peer takes and reports payloads.
  std::string payload_hex;
};

// Builds the hex for a run of one repeated byte: repeat_hex("78", 64) gives 128 digits, which is
// 64 times the letter x.
std::string repeat_hex(const char* byte_hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte_hex;
  return s;
}

// The sizes sit around the points where the layout changes. Up to eight bytes, a text fills an
// eight-byte payload and the rest is ff, so "abc" ends in five ff bytes and "abcdefgh" in none.
// From nine bytes on, the text comes first and eight more bytes follow, so 9 becomes 17 and 100
// becomes 108. Tests also use the table by index, so its order matters.
std::vector<Tabled> tabled() {
  return {
      {"", "ffffffffffffffff"},
      {"abc", "616263ffffffffff"},
      {"abcdefgh", "6162636465666768"},
      {"abcdefghi", "616263646566676869" "89000000f7ffffff"},
      {std::string(64, 'x'), repeat_hex("78", 64) + "80010000c0ffffff"},
      {std::string(100, 'y'), repeat_hex("79", 100) + "a40100009cffffff"},
  };
}

// Members are built in the order declared, and that order is needed: the port is chosen first, our
// session listens on it, and only then does the Python peer connect to it. Destruction runs
// backwards, so the peer goes before our session.
struct Fixture : ::testing::Test {
  int port = free_port();
  SessionHandle ours = open_loopback(port);
  PythonPeer peer{loopback_config(std::nullopt, {port})};
};

using Interop = Fixture;

// One wildcard subscription in Python covers both the probe key and the data key. The probes show
// that the link delivers before the payloads that count are sent, since a put made earlier could
// go unheard.
TEST_F(Interop, PythonReadsOurPayloadsByteForByte) {
  auto base = unique_key("to-python");
  ASSERT_EQ(peer.call({{"op", "sub"}, {"key", base + "/**"}})["ev"], "ok");
  // Probe until the Python subscription has reached our session.
  bool heard = false;
  // Each round publishes one probe and then reads events until 50 ms pass without one. With
  // nothing heard, 200 rounds give the subscription about ten seconds to arrive.
  for (int i = 0; i < 200 && !heard; ++i) {
    ASSERT_TRUE(run(Publisher{base + "/probe", ours}.publish("probe")).ok());
    while (auto ev = peer.next(50ms)) heard = heard || (*ev)["ev"] == "sample";
  }
  ASSERT_TRUE(heard);
  for (const auto& t : tabled()) ASSERT_TRUE(run(Publisher{base + "/data", ours}.publish(t.text)).ok());
  std::vector<std::string> got;
  while (got.size() < tabled().size()) {
    auto ev = peer.next(10s);
    ASSERT_TRUE(ev.has_value());
    // Probes can still turn up here, so only samples on the data key are counted.
    if ((*ev)["key"] == base + "/data") got.push_back((*ev)["hex"]);
  }
  // Comparing by index checks the order of arrival as well as the bytes.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], tabled()[i].payload_hex) << i;
}

// With recv_with_timeout, a payload that does not decode uses up one call and yields nullopt, the
// same result as a time-out. The clock is what tells the two apart.
TEST_F(Interop, WeDecodePythonPayloadsAndSkipBrokenOnes) {
  auto key = unique_key("from-python");
  auto sub = run(Subscriber::with_session(key, ours));
  ASSERT_TRUE(sub.ok());
  json payloads = json::array();
  // The good payloads go first, then two broken ones, then a good one that shows the subscription
  // survived them.
  for (const auto& t : tabled()) payloads.push_back(t.payload_hex);
  payloads.push_back("616263");                  // 3 bytes: not the layout
  payloads.push_back("c328ffffffffffff");        // not UTF-8
  payloads.push_back("6166746572ffffff");        // "after"
  ASSERT_EQ(peer.call({{"op", "pub"}, {"key", key}, {"hex", payloads}})["ev"], "ok");
  for (const auto& t : tabled()) EXPECT_EQ(run(sub.value().recv_with_timeout(10s)), std::optional<std::string>(t.text));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(sub.value().recv_with_timeout(10s)), std::nullopt);
  EXPECT_EQ(run(sub.value().recv_with_timeout(10s)), std::nullopt);
  // Had the two calls above waited out their limits, they would have taken 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // consumed, not timed out
  EXPECT_EQ(run(sub.value().recv_with_timeout(10s)), std::optional<std::string>("after"));
}

// Replies of one Python get: {"ok", "hex"|"encoding"} events until "end".
std::vector<json> python_get(PythonPeer& peer, const std::string& key, const json& hex, double timeout = 10.0) {
  // A null hex asks for a query without a payload. The time-out is handed to Python as part of the
  // request.
  peer.send({{"op", "get"}, {"key", key}, {"hex", hex}, {"timeout", timeout}});
  std::vector<json> replies;
  for (;;) {
    // The 30 s apply to each event, not to the whole get, and exceed the default query time-out of
    // 10 s, so Python normally ends the query first.
    auto ev = peer.next(30s);
    if (!ev) throw std::runtime_error("python get gave no end");
    if ((*ev)["ev"] == "end") return replies;
    if ((*ev)["ev"] == "error") throw std::runtime_error((*ev)["text"].get<std::string>());
    // Error replies are kept too, with "ok" false; only a failure of the request itself throws.
    replies.push_back(*ev);
  }
}

TEST_F(Interop, PythonQueriesOurQueryables) {
  auto key = unique_key("serve");
  QueryableWrapper echo(key);
  // The handler is set before init and run, so it is in place when the first query comes.
  echo.set_handler(bus::queryable::echo_handler());
  ASSERT_TRUE(run(echo.init(ours)).ok());
  ASSERT_TRUE(echo.run().ok());

  auto replies = python_get(peer, key, "616263ffffffffff");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_EQ(replies[0]["key"], key);
  EXPECT_EQ(replies[0]["hex"], "616263ffffffffff");

  // A payload outside the layout, and a query without payload: no reply.
  EXPECT_TRUE(python_get(peer, key, "616263").empty());
  EXPECT_TRUE(python_get(peer, key, nullptr).empty());
  // Serving went on.
  auto again = python_get(peer, key, tabled()[3].payload_hex);
  // Entry 3 is the nine-byte text, so this round also covers the longer form of the layout.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["hex"], tabled()[3].payload_hex);
}

TEST_F(Interop, PythonSeesHandlerErrorsAndStreams) {
  auto failing_key = unique_key("fails");
  QueryableWrapper failing(failing_key);
  failing.set_handler([](std::string) -> core::rt::Task<Reply> { co_return core::Err{ZenohError::Query("boom")}; });
  ASSERT_TRUE(run(failing.init(ours)).ok());
  ASSERT_TRUE(failing.run().ok());
  auto replies = python_get(peer, failing_key, "616263ffffffffff");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], false);
  // An error reply carries the plain text bytes, not the string layout. The error's own display,
  // "Query error: boom", follows the prefix for a failed handler.
  EXPECT_EQ(replies[0]["hex"], hex(std::string_view("Handler error: Query error: boom")));

  auto stream_key = unique_key("streams");
  QueryableWrapper streaming(stream_key);
  streaming.set_stream_handler([](std::string text, ReplySender tx) -> core::rt::Task<void> {
    for (int i = 0; i < 3; ++i) {
      // For the request "abc" the items are "abc0", "abc1" and "abc2", four bytes each, hence the
      // four ff bytes expected below.
      ReplyItem item = text + std::to_string(i);
      co_await tx.send(std::move(item));
    }
    // An error sent after good items does not take them back: Python gets all three and then the
    // error as a fourth reply.
    ReplyItem err = core::Err{ZenohError::Query("late")};
    co_await tx.send(std::move(err));
  });
  ASSERT_TRUE(run(streaming.init(ours)).ok());
  ASSERT_TRUE(streaming.run().ok());
  auto chunks = python_get(peer, stream_key, "616263ffffffffff");
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0]["hex"], "61626330ffffffff");
  EXPECT_EQ(chunks[1]["hex"], "61626331ffffffff");
  EXPECT_EQ(chunks[2]["hex"], "61626332ffffffff");
  EXPECT_EQ(chunks[3]["ok"], false);
  EXPECT_EQ(chunks[3]["hex"], hex(std::string_view("Stream handler error: Query error: late")));
}

TEST_F(Interop, WeQueryPythonQueryables) {
  auto key = unique_key("python-serves");
  // The error stands fourth of five, so the test can tell whether the stream goes on past it.
  json script = json::array({json::array({"ok", hex(encoded("one"))}), json::array({"ok", hex(encoded("two"))}),
                             json::array({"ok", hex(encoded("three"))}), json::array({"err", hex(std::string_view("oops!"))}),
                             json::array({"ok", hex(encoded("late"))})});
  ASSERT_EQ(peer.call({{"op", "queryable"}, {"key", key}, {"mode", "script"}, {"data", script}})["ev"], "ok");
  wait_for_queryable(ours, key);
  // Empties the peer's event queue, so that the next event read below belongs to the "go" request
  // and not to the wait before it.
  while (peer.next(100ms)) {
  }
  auto rx = run(Query(key, ours).stream_channel("go"));
  ASSERT_TRUE(rx.ok());
  std::vector<std::string> items;
  // Reads until the channel closes, turning errors into their display text so that values and
  // errors compare in one list. The references stay valid because run blocks until the task is
  // done.
  auto drain = [](core::rt::Receiver<bus::query::StreamItem>& rx, std::vector<std::string>& out) -> core::rt::Task<void> {
    while (auto item = co_await rx.recv()) {
      out.push_back(item->ok() ? bus::codec::Codec::decode(item->value()).value() : item->error().display());
    }
  };
  run(drain(rx.value(), items));
  // The stream ends with the error, so "late" is missing. The 5 bytes are those of "oops!".
  EXPECT_EQ(items, (std::vector<std::string>{
                       "one", "two", "three",
                       "Query error: query returned an error with a 5-byte payload and encoding text/plain"}));
  // The request reached Python byte for byte.
  auto seen = peer.next(5s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["hex"], "676fffffffffffff") << seen->dump();
  // The first successful reply, collected whole.
  auto first = run(Query(key, ours).query("again"));
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The error later in the same script does not spoil this result.
  EXPECT_EQ(first.value(), "one");

  // A reply outside the layout.
  auto broken_key = unique_key("python-broken");
  ASSERT_EQ(peer.call({{"op", "queryable"}, {"key", broken_key}, {"mode", "fixed"}, {"data", "616263"}})["ev"], "ok");
  wait_for_queryable(ours, broken_key);
  auto broken = run(Query(broken_key, ours).query("x"));
  ASSERT_FALSE(broken.ok());
  // Unlike a subscriber, which passes over a broken payload, a query reports it to the caller.
  EXPECT_EQ(broken.error().kind(), ZenohError::Kind::Serialization);
  EXPECT_EQ(broken.error().display().rfind("Serialization error: ", 0), 0u);
}

TEST_F(Interop, RepliesFromBothProcessesAreCollected) {
  auto key = unique_key("both");
  ASSERT_EQ(peer.call({{"op", "queryable"}, {"key", key}, {"mode", "fixed"}, {"data", hex(encoded("python"))}})["ev"],
            "ok");
  // Waiting before the local queryable exists means that only the Python one can answer for this
  // key.
  wait_for_queryable(ours, key);
  QueryableWrapper local(key);
  local.set_handler([](std::string) -> core::rt::Task<Reply> { co_return std::string("native"); });
  ASSERT_TRUE(run(local.init(ours)).ok());
  ASSERT_TRUE(local.run().ok());
  auto all = run(Query(key, ours).query_internal_bytes(encoded("q"), std::nullopt));
  ASSERT_TRUE(all.ok());
  std::vector<std::string> texts;
  for (auto& b : all.value()) texts.push_back(bus::codec::Codec::decode(b).value());
  // The two replies may arrive in either order.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"native", "python"}));
}

// Unlike recv_with_timeout, recv_text_until does not spend a call on a broken payload: it reads on
// until a text decodes or the deadline passes.
TEST_F(Interop, TextReceiveSkipsPayloadsThatDoNotDecode) {
  auto key = unique_key("skip-broken");
  auto sub = run(Subscriber::with_session(key, ours));
  ASSERT_TRUE(sub.ok());
  json payloads = json::array({"6669727374ffffff", "616263", "c328ffffffffffff", "6166746572ffffff"});
  ASSERT_EQ(peer.call({{"op", "pub"}, {"key", key}, {"hex", payloads}})["ev"], "ok");
  // Makes a fresh deadline for each call, so the first wait takes nothing from the second.
  auto deadline = [] { return core::rt::deadline_after(10s); };
  EXPECT_EQ(run(sub.value().recv_text_until(deadline())), std::optional<std::string>("first"));
  // This single call passes over both broken payloads.
  EXPECT_EQ(run(sub.value().recv_text_until(deadline())), std::optional<std::string>("after"));
  EXPECT_EQ(run(sub.value().recv_text_until(core::rt::deadline_after(50ms))), std::nullopt);
}

}  // namespace
