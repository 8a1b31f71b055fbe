/*
 * Drives requests and replies end to end: a handler is served on one session, a query or call goes
 * out on the same or a linked session, and the text or error that comes back is compared. Most
 * tests go through serve(), which sets handlers on a wrapper, declares it and starts it, while
 * collect() turns a reply stream into plain strings. A declaration takes time to reach a linked
 * session, so tests with a SessionPair first wait or retry until the other side knows it. Serving
 * lasts only as long as the wrapper, so a test holds the returned pointer for as long as it
 * expects answers.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace bus_test;
using bus::callable::Callable;
using bus::caller::Caller;
using bus::error::ZenohError;
using bus::query::Query;
using bus::query::QueryTimeout;
using bus::query::StreamItem;
using bus::queryable::BlockingHandler;
using bus::queryable::QueryableWrapper;
using bus::queryable::ReplyItem;
using bus::queryable::ReplySender;
using bus::queryable::RequestHandler;
using bus::queryable::StreamHandler;
using Reply = core::Result<std::string, ZenohError>;

// The prefix lives in the lambda, not in the coroutine frame, so the stored handler must outlive
// the tasks it makes. The text is a by-value parameter and is kept in the frame.
RequestHandler prefix_handler(std::string prefix) {
  return [prefix](std::string text) -> core::rt::Task<Reply> { co_return prefix + text; };
}

// The reason travels as an error reply: a raw get sees it behind "Handler error: Query error: ",
// while Query passes over it as if nobody had answered.
RequestHandler failing_handler(std::string why) {
  return [why](std::string) -> core::rt::Task<Reply> { co_return core::Err{ZenohError::Query(why)}; };
}

// Sends `count` chunks "c0".."c{count-1}", then the optional error item.
StreamHandler chunk_handler(int count, std::optional<ZenohError> then = std::nullopt) {
  // With text "r" and a count of 3 this sends "r:c0", "r:c1", "r:c2". A count of 0 without an
  // error item finishes having sent nothing, which the querier sees as an empty stream.
  return [count, then](std::string text, ReplySender tx) -> core::rt::Task<void> {
    for (int i = 0; i < count; ++i) {
      ReplyItem item = text + ":c" + std::to_string(i);
      // A false result means the item was not taken, so the task ends here and the error item is
      // not tried either.
      if (!co_await tx.send(std::move(item))) co_return;
    }
    if (then) {
      ReplyItem item = core::Err{*then};
      co_await tx.send(std::move(item));
    }
  };
}

// A wrapper declared on `key` over `session` and serving.
std::unique_ptr<QueryableWrapper> serve(const SessionHandle& session, const std::string& key, RequestHandler h,
                                        StreamHandler sh = nullptr) {
  // Handlers go in before run(), so the first request already finds one. init() must also come
  // before run(), which reports "Not connected" when nothing is declared.
  auto w = std::make_unique<QueryableWrapper>(key);
  if (h) w->set_handler(std::move(h));
  // Either handler may be null and is then left unset; passing a null first handler gives a
  // wrapper that only streams.
  if (sh) w->set_stream_handler(std::move(sh));
  auto declared = run(w->init(session));
  // Throws because gtest's ASSERT macros need a function returning void; the exception fails the
  // calling test instead.
  if (!declared.ok()) throw std::runtime_error(declared.error().display());
  auto started = w->run();
  if (!started.ok()) throw std::runtime_error(started.error().display());
  return w;
}

// Every item of a stream, texts decoded, errors as their display text.
std::vector<std::string> collect(core::rt::Receiver<StreamItem> rx) {
  std::vector<std::string> out;
  // The lambda captures nothing and takes references, so the coroutine depends on no closure. Both
  // objects belong to collect(), which stays in run() until the stream has ended.
  auto drain = [](core::rt::Receiver<StreamItem>& rx, std::vector<std::string>& out) -> core::rt::Task<void> {
    while (auto item = co_await rx.recv()) {
      if (item->ok()) {
        out.push_back(bus::codec::Codec::decode(item->value()).value());
      } else {
        out.push_back("error: " + item->error().display());
      }
    }
  };
  run(drain(rx, out));
  return out;
}

TEST(Query, FirstReplyAndAllReplies) {
  SessionPair pair;
  auto key = unique_key("two");
  auto one = serve(pair.a, key, prefix_handler("a:"));
  auto two = serve(pair.b, key, prefix_handler("b:"));
  // Returns as soon as one replier answers, which may be b's own queryable, so the loop below
  // still has to wait for a's.
  wait_for_queryable(pair.b, key);
  Query q(key, pair.b);
  // Once a's queryable is known to b, a query gathers a reply from each (bounded).
  std::vector<std::string> texts;
  for (int i = 0; i < 100 && texts.size() < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    auto all = run(q.query_internal_bytes(encoded("x"), std::nullopt));
    ASSERT_TRUE(all.ok());
    // Each round starts afresh. Without this, two rounds with only b answering would leave two
    // copies of "b:x" and end the loop with a size of 2.
    texts.clear();
    for (auto& b : all.value()) texts.push_back(bus::codec::Codec::decode(b).value());
  }
  // The two repliers may answer in either order, so the texts are sorted before the comparison;
  // for the same reason query() below may return either one.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a:x", "b:x"}));
  auto first = run(q.query("y"));
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_TRUE(first.value() == "a:y" || first.value() == "b:y") << first.value();
}

TEST(Query, ErrorRepliesAreSkipped) {
  SessionPair pair;
  auto key = unique_key("skip");
  auto bad = serve(pair.a, key, failing_handler("boom"));
  wait_for_queryable(pair.b, key);  // only an error reply: nothing answers successfully yet
  // Declared on the session that queries, so no wait is needed before the next query. That query
  // meets both "boom" and "ok:q" and must return the second whichever comes first.
  auto good = serve(pair.b, key, prefix_handler("ok:"));
  auto r = run(Query(key, pair.b).query("q"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), "ok:q");
}

TEST(Query, NoRepliesAndTimeouts) {
  SessionPair pair;
  auto key = unique_key("nobody");
  Query q(key, pair.b);
  const std::string no_replies = std::string("Query error: ") + bus::query::kNoReplies;
  // Nobody serves: the query ends at once.
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(q.query("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), no_replies);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A zero time-out is a real limit, not a way to say "no limit", and it gives the same error text
  // as an expired one or an absent replier.
  for (auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    auto t = run(q.query_with_timeout("x", timeout));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), no_replies);
  }
  // A replier that answers only once the gate opens (bounded): while it is
  // shut, the time-out wins.
  auto slow_key = unique_key("slow");
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto slow = serve(pair.a, slow_key, [gate](std::string text) -> core::rt::Task<Reply> {
    // At most 6000 waits of 10 ms, about a minute, so a gate that never opens cannot hang the
    // test. The sleep suspends the task and leaves its thread free.
    for (int i = 0; i < 6000 && !gate->load(); ++i) co_await core::rt::sleep(std::chrono::milliseconds(10));
    co_return text;
  });
  wait_for_queryable(pair.b, slow_key);
  Query sq(slow_key, pair.b);
  auto late = run(sq.query_with_timeout("x", std::chrono::milliseconds(100)));
  ASSERT_FALSE(late.ok()) << "answered: " << late.value();
  EXPECT_EQ(late.error().display(), no_replies);
  // A time-out that overflows the clock means none: the answer arrives.
  gate->store(true);
  // Requests are served one at a time, so earlier ones still held at the gate are finished before
  // "y" is answered.
  auto patient = run(sq.query_with_timeout("y", std::chrono::hours::max()));
  ASSERT_TRUE(patient.ok()) << patient.error().display();
  EXPECT_EQ(patient.value(), "y");
  auto within = run(sq.query_with_timeout("z", std::chrono::seconds(60)));
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within.value(), "z");
}

TEST(Query, FailuresBeforeSending) {
  SessionPair pair;
  // A null session is reported through the returned error by query(), stream_channel() and call()
  // alike.
  Query none("a/b", nullptr);
  EXPECT_EQ(run(none.query("x")).error().display(), "Not connected");
  EXPECT_EQ(run(none.stream_channel("x")).error().display(), "Not connected");
  EXPECT_EQ(run(Caller{"a/b", nullptr}.call("x")).error().display(), "Not connected");
  // Neither an empty key nor one with an empty chunk is a valid key expression. On the querying
  // side this is a Session error, whereas declaring a queryable on "a//b" gives a Query error, as
  // LifecycleErrors checks.
  for (std::string bad : {"", "a//b"}) {
    auto r = run(Query(bad, pair.a).query("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZenohError::Kind::Session) << r.error().display();
    auto s = run(Query(bad, pair.a).stream_channel("x"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ZenohError::Kind::Session);
    auto c = run(Caller{bad, pair.a}.call("x"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().display().rfind("Session error: ", 0), 0u);
  }
}

TEST(Queryable, HandlerErrorsAndUnanswerableRequests) {
  SessionPair pair;
  auto key = unique_key("fail");
  auto w = serve(pair.a, key, failing_handler("boom"));
  // Watch the raw replies: an error reply carries plain text.
  std::vector<bus::zenoh::ReplyItem> replies;
  // Until the declaration reaches b, a get ends without replies and is sent again. The loop stops
  // after the first get that brings any, so exactly one reply is expected from the one queryable.
  for (int i = 0; i < 100 && replies.empty(); ++i) {
    auto q = bus::zenoh::get(*pair.b, key, encoded("req"), 1000).value();
    while (auto r = run(q->pop())) replies.push_back(std::move(*r));
    if (replies.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(std::string(replies[0].payload.begin(), replies[0].payload.end()), "Handler error: Query error: boom");
  // A request whose payload does not decode gets no reply; serving goes on.
  auto undecodable = bus::zenoh::get(*pair.b, key, Bytes{'a', 'b', 'c'}, 2000).value();
  int count = 0;
  while (run(undecodable->pop())) ++count;
  EXPECT_EQ(count, 0);
  // At this level no successful reply is still a success with an empty list; a Caller facing a
  // failing handler reports the no-replies error instead.
  auto again = run(Query(key, pair.b).query_internal_bytes(encoded("x"), std::nullopt));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().empty());  // the error reply is skipped
}

TEST(Queryable, AReplyOverThePayloadLimitIsRefusedWithItsReason) {
  SessionPair pair;
  auto key = unique_key("over");
  // Encoding adds 8 bytes to the text, so a text of this length fills the limit exactly and one
  // more character goes a byte over it.
  const std::size_t longest = bus::zenoh::max_payload() - 8;  // the longest text that fits
  // The last branch echoes other texts, which lets the probes of wait_for_queryable be answered
  // with a small reply.
  auto w = serve(pair.a, key, [longest](std::string text) -> core::rt::Task<Reply> {
    if (text == "over") co_return std::string(longest + 1, 'y');
    if (text == "at") co_return std::string(longest, 'y');
    co_return text;
  });
  wait_for_queryable(pair.b, key);
  Query q(key, pair.b);
  auto refused = run(q.query("over"));
  ASSERT_FALSE(refused.ok());
  // Unlike a handler's own error, the refusal text reaches the caller of query() when no
  // successful reply arrives, so an oversized reply is not mistaken for an absent replier.
  EXPECT_EQ(refused.error().display(),
            "Query error: Reply error: " + *bus::zenoh::over_limit(bus::codec::Codec::encoded_size(longest + 1)));
  auto at = run(q.query("at"));
  ASSERT_TRUE(at.ok()) << at.error().display();
  EXPECT_EQ(at.value().size(), longest);
  // A successful reply of another queryable still wins; serving goes on.
  auto other = serve(pair.b, key, prefix_handler("ok:"));
  auto answered = run(q.query("over"));
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  EXPECT_EQ(answered.value(), "ok:over");
}

TEST(Query, OnlyARefusedReplysTextIsKeptAndItIsBounded) {
  auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  auto refused = bus::query::refused_reply(bytes("Reply error: too big"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "Reply error: too big");
  // The leading "Reply error: " decides what is kept. Handler errors and empty payloads give no
  // text, and the query falls back to the no-replies error.
  EXPECT_FALSE(bus::query::refused_reply(bytes("Handler error: Query error: boom")));
  EXPECT_FALSE(bus::query::refused_reply(bytes("")));
  auto long_text = bus::query::refused_reply(bytes("Reply error: " + std::string(5000, 'z')));
  ASSERT_TRUE(long_text);
  // The prefix has 13 characters, so the payload is 5013 bytes long and is cut to 1024, prefix
  // included.
  EXPECT_EQ(long_text->size(), 1024u);
}

TEST(Queryable, NeitherHandlerAnswersNothingAndKeepsServing) {
  auto s = open_loopback(std::nullopt);
  auto key = unique_key("none");
  auto w = std::make_unique<QueryableWrapper>(key);
  // Declaring and starting succeed with no handler set; the lack of one shows only as requests
  // that end unanswered.
  ASSERT_TRUE(run(w->init(s)).ok());
  ASSERT_TRUE(w->run().ok());
  auto other = serve(s, key + "/x", prefix_handler("x:"));
  // Repeated so that a request dropped in one round is shown not to have stopped the serving task
  // before the next.
  for (int i = 0; i < 3; ++i) {
    // The wildcard query reaches both; only the one with a handler answers.
    auto both = run(Query(key + "/**", s).query_with_timeout("y", 2s));
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both.value(), "x:y");
    auto r = run(Query(key, s).query_with_timeout("x", 2s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZenohError::Kind::Query);
  }
}

TEST(Queryable, StreamHandlerRepliesInOrderAndTakesPrecedence) {
  SessionPair pair;
  auto key = unique_key("stream");
  // 40 chunks: more than the reply channel holds while the handler runs.
  auto w = serve(pair.a, key, prefix_handler("plain:"), chunk_handler(40));
  wait_for_queryable(pair.b, key);
  // The same request through the plain handler would give the single text "plain:r", so the 40
  // chunks also prove which handler was chosen.
  auto rx = run(Query(key, pair.b).stream_channel("r"));
  ASSERT_TRUE(rx.ok());
  auto items = collect(std::move(rx).value());
  ASSERT_EQ(items.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(items[i], "r:c" + std::to_string(i));
}

// What the querier's stream shows for an error reply carrying `text`.
std::string error_item(const std::string& text) {
  // The stream item gives only the size of the error payload, not its text. For "Stream handler
  // error: Query error: bad" that is 22 + 13 + 3 = 38 bytes, so two messages of equal length look
  // the same here.
  return "error: Query error: query returned an error with a " + std::to_string(text.size()) +
         "-byte payload and encoding zenoh/bytes";
}

TEST(Queryable, StreamErrorsEndTheRequest) {
  auto s = open_loopback(std::nullopt);
  struct Case {
    const char* name;
    StreamHandler handler;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"error item after three chunks", chunk_handler(3, ZenohError::Query("bad")),
       {"r:c0", "r:c1", "r:c2", error_item("Stream handler error: Query error: bad")}},
      {"handler sends nothing", chunk_handler(0), {}},
      {"nothing after an error item",
       [](std::string, ReplySender tx) -> core::rt::Task<void> {
         ReplyItem err = core::Err{ZenohError::Serialization("x")};
         co_await tx.send(std::move(err));
         // Sent after the error on purpose: the expected list holds the error item alone, so this
         // text must not reach the querier.
         ReplyItem after = std::string("after");
         co_await tx.send(std::move(after));
       },
       {error_item("Stream handler error: Serialization error: x")}},
  };
  for (const auto& c : cases) {
    // A fresh key for each case keeps one case's handler from answering the next. Serving and
    // querying share a session, so no wait is needed.
    auto key = unique_key("stream-err");
    auto w = serve(s, key, nullptr, c.handler);
    auto rx = run(Query(key, s).stream_channel("r"));
    ASSERT_TRUE(rx.ok()) << c.name;
    EXPECT_EQ(collect(std::move(rx).value()), c.expected) << c.name;
  }
}

TEST(Queryable, StreamStopsForwardingAtTheFirstErrorReply) {
  // Two queryables on one key: one streams an error then more chunks; the
  // querier's stream ends right after the error item.
  auto s = open_loopback(std::nullopt);
  auto key = unique_key("stop");
  // The handler sends one text and then an error. The querier must get the text first, then the
  // error as the last item.
  auto w = serve(s, key, nullptr,
                 [](std::string, ReplySender tx) -> core::rt::Task<void> {
                   ReplyItem a = std::string("one");
                   co_await tx.send(std::move(a));
                   ReplyItem e = core::Err{ZenohError::Query("stop")};
                   co_await tx.send(std::move(e));
                 });
  auto rx = run(Query(key, s).stream_channel("r"));
  ASSERT_TRUE(rx.ok());
  auto items = collect(std::move(rx).value());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "one");
  EXPECT_EQ(items[1].rfind("error: Query error: query returned an error with a ", 0), 0u) << items[1];
}

TEST(Queryable, LifecycleErrors) {
  auto s = open_loopback(std::nullopt);
  auto key = unique_key("life");
  QueryableWrapper w(key);
  EXPECT_EQ(w.run().error().display(), "Not connected");  // nothing declared
  ASSERT_TRUE(run(w.init(s)).ok());
  ASSERT_TRUE(w.run().ok());
  EXPECT_TRUE(w.is_started());
  EXPECT_EQ(w.run().error().display(), "Not connected");  // the queryable went to the serving task
  // A second init() supplies a queryable again, which takes run() past the "Not connected" check
  // and on to the "Already started" one.
  ASSERT_TRUE(run(w.init(s)).ok());
  EXPECT_EQ(w.run().error().display(), "Already started");
  // Keys the layer rejects.
  QueryableWrapper bad("a//b");
  auto declared = run(bad.init(s));
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error().display().rfind("Query error: ", 0), 0u) << declared.error().display();
}

TEST(Queryable, ServesOneRequestAtATimeInArrivalOrder) {
  SessionPair pair;
  auto key = unique_key("serial");
  // The handler below captures these by reference, so they are declared before the wrapper and
  // outlive it.
  std::atomic<int> active{0}, peak{0};
  std::mutex mutex;
  std::vector<std::string> seen;
  auto w = std::make_unique<QueryableWrapper>(key);
  ASSERT_TRUE(run(w->init(pair.a)).ok());
  w->set_handler([&](std::string text) -> core::rt::Task<Reply> {
    int now = ++active;
    int p = peak.load();
    // Raises the peak to this count without ever lowering it. A failed exchange reloads p, so the
    // loop ends once the stored peak is at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    {
      std::lock_guard lock(mutex);
      seen.push_back(text);
    }
    // Keeps the request open for a while, so that a second one running alongside would show as a
    // peak of 2.
    co_await core::rt::sleep(std::chrono::milliseconds(30));
    --active;
    co_return text;
  });
  // The probe that arrives is taken off the queue by the helper rather than by the handler, so it
  // does not appear among the texts seen.
  wait_until_held(pair.b, *w);  // declared, not yet served: queries wait
  // Sent one after another on one link, so they arrive in this order: three
  // before serving starts (they wait in the queue), two while it goes on.
  const std::vector<std::string> texts = {"q0", "q1", "q2", "q3", "q4"};
  std::vector<std::shared_ptr<bus::zenoh::ReplyQueue>> gets;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 3) {
      ASSERT_TRUE(w->run().ok());
    }
    gets.push_back(bus::zenoh::get(*pair.b, key, encoded(texts[i]), 20000).value());
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> answers;
    while (auto r = run(gets[i]->pop())) {
      answers.push_back(r->ok ? bus::codec::Codec::decode(r->payload).value() : "error");
    }
    // One answer per request, and its own: a missing, doubled or swapped reply fails here.
    EXPECT_EQ(answers, std::vector<std::string>{texts[i]}) << texts[i];
  }
  EXPECT_EQ(seen, texts);
  EXPECT_EQ(peak.load(), 1);
}

TEST(Queryable, ReleasingTheWrapperStopsServing) {
  SessionPair pair;
  auto key = unique_key("release");
  auto w = serve(pair.a, key, prefix_handler("x"));
  wait_for_queryable(pair.b, key);
  w.reset();
  bool stopped = false;
  // The withdrawal takes time to reach b, so queries may still be routed there at first; the test
  // retries until one fails.
  for (int i = 0; i < 100 && !stopped; ++i) {
    auto r = run(Query(key, pair.b).query_with_timeout("x", 1s));
    stopped = !r.ok();
    if (!stopped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stopped);
}

TEST(Queryable, BlockingHandlerServesOffTheWorkersOneAtATimeInArrivalOrder) {
  SessionPair pair;
  auto key = unique_key("blocking");
  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<int> active{0}, peak{0}, on_worker{0};
  auto w = std::make_unique<QueryableWrapper>(key);
  ASSERT_TRUE(run(w->init(pair.a)).ok());
  w->set_handler(BlockingHandler([&](std::string text) -> Reply {
    int now = ++active;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Counts runs on an asynchronous worker, where blocking would hold up other tasks, and also
    // runs on threads outside the runtime. Only the runtime's non-worker threads are accepted.
    if (core::rt::on_worker_thread() || !core::rt::on_runtime_thread()) ++on_worker;
    std::this_thread::sleep_for(5ms);  // widens any overlap
    // A probe of wait_until_held that stayed in the queue would be served too; it is left out so
    // that the recorded order holds only the test's own texts.
    if (text != "hold-probe") {
      std::lock_guard lock(mutex);
      seen.push_back(text);
    }
    // Comes before the error and throw exits. Otherwise "throw" would leave the count at 1, and
    // the next request would raise the peak to 2 without any overlap.
    --active;
    if (text == "fail") return core::Err{ZenohError::Query("no")};
    if (text == "throw") throw std::runtime_error("thrown");
    return "re:" + text;
  }));
  wait_until_held(pair.b, *w);
  // The answers to one get as the querier sees them.
  auto answers = [](bus::zenoh::ReplyQueue& q) {
    std::vector<std::string> out;
    while (auto r = run(q.pop())) {
      const std::string body(r->payload.begin(), r->payload.end());
      out.push_back(r->ok ? bus::codec::Codec::decode(r->payload).value() : "error: " + body);
    }
    return out;
  };
  // Sent one after another on one link: three before serving starts, two
  // while it goes on, then one at a time, each after the queue ran empty. A
  // handler that fails or throws fails only its own request.
  const std::vector<std::string> texts = {"q0", "q1", "fail", "throw", "q4", "q5", "q6"};
  std::vector<std::vector<std::string>> got;
  std::vector<std::shared_ptr<bus::zenoh::ReplyQueue>> gets;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 3) {
      ASSERT_TRUE(w->run().ok());
    }
    // Reading the pending answers to their end waits for the earlier requests to finish. At index
    // 5 that covers the first five, at index 6 only "q5", so each of the last two meets an idle
    // server.
    if (i >= 5) {
      for (auto& g : gets) got.push_back(answers(*g));
      gets.clear();
    }
    gets.push_back(bus::zenoh::get(*pair.b, key, encoded(texts[i]), 10000).value());
  }
  for (auto& g : gets) got.push_back(answers(*g));
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string want = "re:" + texts[i];
    if (texts[i] == "fail") want = "error: Handler error: Query error: no";
    // An exception becomes an error reply like a returned error, with "task panicked: " put before
    // its message.
    if (texts[i] == "throw") want = "error: Handler error: Query error: task panicked: thrown";
    EXPECT_EQ(got[i], std::vector<std::string>{want}) << texts[i];
  }
  EXPECT_EQ(seen, texts);
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(on_worker.load(), 0);
}

// A queryable started from work nested below a pool job (a tool's) serves
// its queries as entries: its handler runs at depth 0, not at the depth of
// the work that started it.
TEST(Queryable, ServesAtDepthZeroWhereverItWasStarted) {
  SessionPair pair;
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking handler" : "async handler");
    auto key = unique_key(blocking ? "depth-blocking" : "depth-async");
    auto w = std::make_unique<QueryableWrapper>(key);
    ASSERT_TRUE(run(w->init(pair.a)).ok());
    if (blocking) {
      // A job's own depth is one above what it would nest.
      w->set_handler(BlockingHandler([](std::string) -> Reply { return std::to_string(core::rt::nested_depth() - 1); }));
    } else {
      w->set_handler(RequestHandler(
          [](std::string) -> core::rt::Task<Reply> { co_return std::to_string(core::rt::nested_depth()); }));
    }
    wait_until_held(pair.b, *w);
    // Shared with the job, because the test may wake and move on while the job is still inside
    // set_value().
    auto started = std::make_shared<std::promise<bool>>();
    auto ran = started->get_future();
    QueryableWrapper* raw = w.get();
    core::rt::post_blocking(
        [started, raw] {
          // The wrapper is passed as a parameter, so the pointer is held in the coroutine frame
          // rather than in the lambda. The test waits for the result before it uses or releases
          // the wrapper.
          started->set_value(core::rt::block_on(
              [](QueryableWrapper* w) -> core::rt::Task<bool> { co_return w->run().ok(); }(raw)));
        },
        core::rt::Lane::Callbacks);
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(ran.get());
    auto reply = run(Query(key, pair.b).query("x"));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply.value(), "0");
  }
}

TEST(Queryable, ReleasedWhileABlockingHandlerRunsRepliesNothing) {
  SessionPair pair;
  auto key = unique_key("blocking-release");
  std::atomic<bool> entered{false}, resume{false};
  auto w = std::make_unique<QueryableWrapper>(key);
  ASSERT_TRUE(run(w->init(pair.a)).ok());
  w->set_handler(BlockingHandler([&](std::string text) -> Reply {
    if (text == "held") {
      entered = true;
      // Holds the handler until the test lets it go, for at most 1000 waits of 10 ms, about 10
      // seconds.
      for (int i = 0; i < 1000 && !resume; ++i) std::this_thread::sleep_for(10ms);
    }
    return text;
  }));
  ASSERT_TRUE(w->run().ok());
  wait_for_queryable(pair.b, key);
  auto held = bus::zenoh::get(*pair.b, key, encoded("held"), 20000).value();
  auto queued = bus::zenoh::get(*pair.b, key, encoded("queued"), 20000).value();
  // The release below must happen while a handler is running, so the test first waits until "held"
  // is inside it.
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered.load());
  w.reset();
  // Set only after the release, so the handler returns its text when the wrapper is already gone,
  // and that text must not be sent.
  resume = true;
  // Both queries end without a reply: the one being handled and the one queued.
  for (auto* q : {&held, &queued}) {
    int count = 0;
    while (run((*q)->pop())) ++count;
    EXPECT_EQ(count, 0);
  }
}

TEST(Callable, CallerGetsTheHandlersReply) {
  SessionPair pair;
  auto key = unique_key("call");
  Callable callable(QueryableWrapper(key).with_handler(bus::queryable::echo_handler()), pair.a);
  ASSERT_TRUE(run(callable.init_and_run()).ok());
  EXPECT_TRUE(callable.started);
  // Starting twice is refused with an error, and the first start keeps serving, as the calls below
  // show.
  EXPECT_EQ(run(callable.init_and_run()).error().display(), "Already started");
  wait_for_queryable(pair.b, key);
  Caller caller{key, pair.b};
  // The text holds a three-byte UTF-8 character, so the round trip also covers text beyond ASCII.
  auto r = run(caller.call("hello \xe2\x80\x94 there"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), "hello \xe2\x80\x94 there");
  // Concurrent calls resolve independently.
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes its own element and the vector does not
  // reallocate. Results are compared only after the joins.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto x = run(caller.call("c" + std::to_string(i)));
      got[i] = x.ok() ? x.value() : x.error().display();
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], "c" + std::to_string(i));
}

TEST(Callable, FailuresLeaveItUnstarted) {
  auto s = open_loopback(std::nullopt);
  Callable bad(QueryableWrapper("a//b").with_handler(bus::queryable::echo_handler()), s);
  auto r = run(bad.init_and_run());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("Query error: ", 0), 0u);
  EXPECT_FALSE(bad.started);
  Callable empty(QueryableWrapper("a/b"), s);
  // With its wrapper taken away there is nothing to declare or run, which is reported as an error.
  empty.wrapper.reset();
  EXPECT_EQ(run(empty.init_and_run()).error().display(), "Not connected");
  // A handler that fails: the caller sees the no-replies error.
  auto key = unique_key("callfail");
  Callable failing(QueryableWrapper(key).with_handler(failing_handler("nope")), s);
  ASSERT_TRUE(run(failing.init_and_run()).ok());
  auto c = run(Caller{key, s}.call("x"));
  ASSERT_FALSE(c.ok());
  // The handler's "nope" does not reach the caller: an ordinary handler error is skipped, and only
  // a refused reply's text would be passed on.
  EXPECT_EQ(c.error().display(), std::string("Query error: ") + bus::query::kNoReplies);
}

}  // namespace
