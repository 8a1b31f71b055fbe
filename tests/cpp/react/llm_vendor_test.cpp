// Vendor clients against a local chat-completions server: requests as sent,
// replies, status failures, streams in awkward pieces, cancellation, and
// keeping the API key to the host it belongs to.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fixtures/chat_server.hpp"
#include "cpp/task_run.hpp"
#include "react/llm/http.hpp"
#include "react/llm/vendor/nvidia.hpp"
#include "react/llm/vendor/openai.hpp"
#include "react/llm/vendor/openrouter.hpp"

namespace {

using namespace react::llm;
using namespace react::llm::types;
using client::StreamItem;
using client::StreamToken;
using client::TokenStream;
using core::json::Value;
using fixtures::ChatServer;
using fixtures::sse;

// Every client built by make() carries this key, and the tests on headers, error texts and log
// lines compare or search for it whole.
const std::string kKey = "sk-test-0123456789abcdef";

// Loopback traffic never goes through a proxy from the environment (set
// before any transfer thread runs).
const bool kNoProxy = [] {
  ::setenv("NO_PROXY", "127.0.0.1,127.0.0.2,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,127.0.0.2,localhost", 1);
  // The value itself is of no use; giving the constant an initializer is what makes the lambda run
  // during static initialization, before any test body starts a client.
  return true;
}();

// The word hello must occur exactly once here: ReplyBodyIsBoundedInSize finds it and replaces it
// to grow the body. Other tests rely on the content and on the total of 5 tokens.
const std::string kReply =
    R"({"id":"r1","object":"chat.completion","created":5,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// Both arguments are raw JSON spliced in unescaped. The extra text lands inside the choice object
// right after the delta, so it has to begin with a comma, as in ,"finish_reason":"tool_calls". The
// closing text then ends the choice, the array and the chunk.
std::string chunk(const std::string& delta, const std::string& extra = "") {
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
         delta + extra + "}]}";
}

using task_run::run;

// Takes the stream by value so that the coroutine owns it until the last item is read. The cap of
// 100000 items ends the loop on a stream that keeps producing; a test that expects more items than
// that would see its list cut.
core::rt::Task<std::vector<StreamItem>> collect(TokenStream rx) {
  std::vector<StreamItem> out;
  for (int i = 0; i < 100000; ++i) {
    auto item = co_await rx.recv();
    // An empty result means that the stream is over. A failure is an item of its own and is kept
    // in the list, so callers must check ok() before they take a value.
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

// Opens the stream and then drains it, in two separate runs. The session and context are locals
// that live until the draining is done. A stream that fails to open records a test failure and
// gives an empty list, which is why callers check the size before indexing.
std::vector<StreamItem> stream_all(client::LlmClient& c, const LlmRequest& req = {}) {
  MessageList session;
  ReactContext ctx;
  auto rx = run(c.stream_complete(std::nullopt, req, session, ctx));
  if (!rx.ok()) {
    ADD_FAILURE() << "stream failed: " << rx.error().display();
    return {};
  }
  return run(collect(std::move(rx).value()));
}

// Joins the text tokens in order of arrival and skips errors, thinking, tool calls, usage and
// Done, so an empty result does not mean that the stream was empty.
std::string texts(const std::vector<StreamItem>& items) {
  std::string out;
  for (const auto& i : items) {
    if (i.ok()) {
      if (auto* t = i.value().get_if<StreamToken::Text>()) out += t->text;
    }
  }
  return out;
}

// The request is taken by value, so each spawned task has its own copy in its coroutine frame. The
// client, session and context are borrowed through pointers and must outlive the task. A stream
// that does not open counts as 0, which the caller sees as a wrong count.
core::rt::Task<std::size_t> count_stream(client::LlmClient* c, LlmRequest req, const MessageList* session,
                                         const ReactContext* ctx) {
  auto rx = co_await c->stream_complete(std::nullopt, std::move(req), *session, *ctx);
  if (!rx.ok()) co_return 0;
  auto items = co_await collect(std::move(rx).value());
  co_return texts(items).size();
}

// Each test gets a fresh fixture, hence its own server with no requests recorded yet. Counts such
// as request_count() therefore cover the one test only.
struct LlmVendor : ::testing::Test {
  ChatServer server;
  MessageList session;
  ReactContext ctx;
  // Sent unchanged, this request goes out with the client's default model, dm unless make() is
  // told otherwise.
  LlmRequest request{Content("hi"), "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // An empty base stands for the local server with /v1 appended; a base that is passed in is used
  // exactly as given. A vendor name other than openai or nvidia yields the OpenRouter client, so a
  // misspelt name does not fail here.
  std::unique_ptr<client::LlmClient> make(const std::string& vendor, std::string base = "", std::string model = "dm") {
    if (base.empty()) base = server.base_url() + "/v1";
    if (vendor == "openai") return std::make_unique<vendor::openai::OpenAiClient>(base, model, kKey);
    if (vendor == "nvidia") return std::make_unique<vendor::nvidia::NvidiaVendor>(base, model, kKey);
    return std::make_unique<vendor::openrouter::OpenRouterVendor>(base, model, kKey);
  }
};

TEST_F(LlmVendor, CompletePostsTheRequestAndReadsTheReply) {
  server.always(fixtures::reply(200, kReply));
  for (std::string v : {"openai", "openrouter", "nvidia"}) {
    auto c = make(v);
    EXPECT_EQ(c->provider_name(), v);
    EXPECT_TRUE(c->supports_streaming());
    auto r = run(c->complete(std::string("P"), request, session, ctx));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r.value().openai.choices[0].message.content, "hello");
    EXPECT_EQ(r.value().openai.usage->total_tokens, 5u);
  }
  // Each call was run to its end before the next began, so the recorded order is the order of the
  // vendor list and reqs[0] is the openai one.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& rq : reqs) {
    EXPECT_EQ(rq.method, "POST");
    EXPECT_EQ(rq.path, "/v1/chat/completions");
    EXPECT_EQ(rq.header("authorization"), "Bearer " + kKey);
    EXPECT_EQ(rq.header("content-type"), "application/json");
    auto body = Value::parse(rq.body);
    EXPECT_EQ(body["model"], "dm");  // the vendor's default model
    EXPECT_EQ(body["stream"], false);
  }
  // Compared as text rather than as parsed JSON, which pins the member order too. The persona P
  // turns into a system message, and a max_tokens of 12800 goes out although the test sets no
  // limit.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"dm","messages":[{"role":"system","content":"Persona: P\n"},{"role":"user","content":"hi"}],)"
            R"("max_tokens":12800,"stream":false})");
}

TEST_F(LlmVendor, ModelAndUrlRules) {
  server.always(fixtures::reply(200, kReply));
  // A model named by the request wins over the client's default dm.
  request.model = "own";
  ASSERT_TRUE(run(make("openai")->complete(std::nullopt, request, session, ctx)).ok());
  request.model = "";
  // With both the request's model and the default empty, the empty name is still sent. The base
  // ends in a slash and /chat/completions is appended without trimming, which gives the doubled
  // slash expected below.
  ASSERT_TRUE(run(make("openai", server.base_url() + "/v1/", "")->complete(std::nullopt, request, session, ctx)).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Value::parse(reqs[0].body)["model"], "own");
  EXPECT_EQ(Value::parse(reqs[1].body)["model"], "");
  EXPECT_EQ(reqs[1].path, "/v1//chat/completions");
}

TEST_F(LlmVendor, StatusFailuresCarryStatusAndBody) {
  // One reply is read through both calls because they report it differently: complete() gives kind
  // Http with the prefix HTTP error, stream_complete() gives kind Other with the prefix LLM error.
  // The status 300 counts as a failure, an empty body leaves the text ending in a colon and a
  // space, and 599 has no standard reason phrase.
  struct Case {
    int status;
    std::string body;
    std::string complete_error;  // display text
    std::string stream_error;
  };
  const std::vector<Case> cases = {
      {401, "B", "HTTP error: HTTP 401 Unauthorized: B", "LLM error: HTTP 401 Unauthorized: B"},
      {429, "slow down", "HTTP error: HTTP 429 Too Many Requests: slow down",
       "LLM error: HTTP 429 Too Many Requests: slow down"},
      {500, "oops", "HTTP error: HTTP 500 Internal Server Error: oops", "LLM error: HTTP 500 Internal Server Error: oops"},
      {503, "busy", "HTTP error: HTTP 503 Service Unavailable: busy", "LLM error: HTTP 503 Service Unavailable: busy"},
      {300, "", "HTTP error: HTTP 300 Multiple Choices: ", "LLM error: HTTP 300 Multiple Choices: "},
      {599, "x", "HTTP error: HTTP 599 <unknown status code>: x", "LLM error: HTTP 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    server.always(fixtures::reply(c.status, c.body, "text/plain"));
    auto vendor = make("openai");
    auto r = run(vendor->complete(std::nullopt, request, session, ctx));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LlmError::Kind::Http);
    EXPECT_EQ(r.error().display(), c.complete_error);
    // The status is known before any token, so the failure comes from opening the stream and not
    // as an item in it.
    auto s = run(vendor->stream_complete(std::nullopt, request, session, ctx));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), LlmError::Kind::Other);
    EXPECT_EQ(s.error().display(), c.stream_error);
  }
}

TEST_F(LlmVendor, UnreadableRepliesAreParseErrors) {
  // Three replies with a success status that cannot be decoded: no body at all, valid JSON that
  // lacks the reply's members, and a complete reply followed by extra text. The last shows that
  // parsing must use up the whole body.
  for (const auto& script : {fixtures::reply(204, ""), fixtures::reply(200, "{\"id\":1}"),
                             fixtures::reply(200, kReply + " trailing")}) {
    server.always(script);
    auto r = run(make("nvidia")->complete(std::nullopt, request, session, ctx));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), LlmError::Parse("error decoding response body"));
  }
}

// A reply of status 200 whose body is the service's error object, as several
// hosted services send: the failure carries the service's own text, asked for
// whole as well as streamed.
TEST_F(LlmVendor, ErrorBodiesOfStatus200CarryTheServicesText) {
  // The text is taken from error.message when that is a string, or from error itself when that is
  // a string. Otherwise, as with the message 7, the whole error object is printed. Whitespace
  // around the body does not matter.
  struct Case {
    std::string body;
    std::string text;  // after "Parse error: ", and after "LLM error: Stream error: "
  } cases[] = {
      {R"({"error":{"message":"Model overloaded","type":"server_error","code":503}})", "service error: Model overloaded"},
      {R"({"object":"error","error":{"message":"bad request: \"tools\" unsupported"}})",
       R"(service error: bad request: "tools" unsupported)"},
      {R"({"error":"quota exhausted"})", "service error: quota exhausted"},
      {R"({"error":{"code":42,"message":7}})", R"(service error: {"code":42,"message":7})"},
      {" \n{\"error\": {\"message\": \"spaced\"}}\n", "service error: spaced"},
  };
  for (const auto& c : cases) {
    server.always(fixtures::reply(200, c.body));
    auto vendor = make("openai");
    auto r = run(vendor->complete(std::nullopt, request, session, ctx));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind(), LlmError::Kind::Parse) << c.body;
    EXPECT_EQ(r.error().display(), "Parse error: " + c.text) << c.body;
    // With status 200 the stream opens normally, so the same failure now arrives as its single
    // item, with no Done after it.
    auto items = stream_all(*vendor);
    ASSERT_EQ(items.size(), 1u) << c.body;
    ASSERT_FALSE(items[0].ok()) << c.body;
    EXPECT_EQ(items[0].error().display(), "LLM error: Stream error: " + c.text) << c.body;
  }
  // An error member that is null, or a body that is no object, says nothing of the service's.
  for (const std::string body : {R"({"error":null})", R"([{"error":{"message":"x"}}])"}) {
    server.always(fixtures::reply(200, body));
    auto r = run(make("openai")->complete(std::nullopt, request, session, ctx));
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().display(), "Parse error: error decoding response body") << body;
  }
  // The key stays out of the text when the service echoes it.
  server.always(fixtures::reply(200, R"({"error":{"message":"bad key )" + kKey + R"("}})"));
  auto r = run(make("openai")->complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Parse error: service error: bad key [REDACTED]");
}

TEST_F(LlmVendor, ReplyBodyCutShortIsAParseErrorWithTheClientsDescription) {
  server.always({fixtures::Step{fixtures::Step::Kind::Send,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"id\":",
                                0}});
  // The head promises 1000 bytes but only the 6 bytes {"id": follow before the script ends, so the
  // transfer itself fails.
  auto r = run(make("openai")->complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), LlmError::Kind::Parse);
  // Only the difference from the general decoding text is checked, since the wording of a transfer
  // failure comes from the layer below.
  EXPECT_NE(r.error().display(), "Parse error: error decoding response body");
}

TEST_F(LlmVendor, ReplyBodyIsBoundedInSize) {
  // kReply with its content grown so that the body is `size` bytes long.
  auto reply_of = [](std::size_t size) {
    std::string body = kReply;
    // Taking out the 5 letters of hello and putting in size - kReply.size() + 5 letters gives
    // exactly size bytes. For a size one above that of kReply, 6 letters replace the 5. The size
    // must not be smaller than kReply.size() - 5, or the unsigned subtraction wraps around.
    body.replace(body.find("hello"), 5, std::string(size - kReply.size() + 5, 'h'));
    return body;
  };
  const std::size_t limit = react::llm::http::kMaxBodyBytes;
  // The first two cases sit on either side of the boundary: a body of exactly the limit is
  // accepted, and one byte more is refused.
  struct Case {
    fixtures::Script script;
    bool ok;
  } cases[] = {
      {fixtures::reply(200, reply_of(limit)), true},
      {fixtures::reply(200, reply_of(limit + 1)), false},
      // a chunked body that goes on past the limit, never saying where it ends
      {[] {
         // Twelve pieces of 1 MiB make 12582912 bytes, above the limit. Spaces are legal before a
         // JSON value, so it is the size and not the syntax that has to end the reading. The head
         // is replaced because this body is read as a plain JSON reply.
         fixtures::Script s = fixtures::stream(std::vector<std::string>(12, std::string(1 << 20, ' ')), 0, false);
         s.front().bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) {
    server.always(c.script);
    auto r = run(make("openai")->complete(std::nullopt, request, session, ctx));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().display());
    if (!c.ok) {
      // The whole error is compared, so an oversized body must not end up as the general decoding
      // failure.
      EXPECT_EQ(r.error(), LlmError::Parse("the response body is larger than request limit: " + std::to_string(limit)));
    }
  }
}

TEST_F(LlmVendor, UnreachableServer) {
  int port;
  {
    // The inner scope destroys this server before its port is used, leaving a port number that had
    // a listener a moment ago and has none now.
    ChatServer gone;
    port = gone.port();
  }
  auto c = make("openai", "http://127.0.0.1:" + std::to_string(port));
  auto r = run(c->complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), LlmError::Kind::Http);
  auto s = run(c->stream_complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(s.ok());
  // Only the prefix is fixed; what follows describes the connection failure and may vary by
  // platform.
  EXPECT_EQ(s.error().display().rfind("LLM error: Request failed: ", 0), 0u) << s.error().display();
  // Other schemes are refused without any transfer.
  auto f = run(make("openai", "file:///etc")->complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), LlmError::Kind::Http);
}

// Calling complete() or stream_complete() merely builds an operation. The request goes out when
// the operation is run, so one destroyed before that must leave no trace at the server.
TEST_F(LlmVendor, DroppedOperationSendsNothing) {
  server.always(fixtures::reply(200, kReply));
  auto c = make("openai");
  { auto op = c->complete(std::nullopt, request, session, ctx); }
  { auto op = c->stream_complete(std::nullopt, request, session, ctx); }
  // A round trip made after them comes back; by then nothing else came.
  ASSERT_TRUE(run(c->complete(std::nullopt, request, session, ctx)).ok());
  // Without the completed round trip before it, a low count could just mean that stray requests
  // had not arrived yet.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(LlmVendor, StreamRequestHeadersAndTokens) {
  server.always(fixtures::stream({
      ": comment line\n\n",
      sse(chunk(R"({"role":"assistant","content":""})")),
      sse(chunk(R"({"reasoning_content":"think"})")),
      sse(chunk(R"({"content":"Hel"})")) + sse(chunk(R"({"content":"lo"})")),
      sse(R"({"id":"c","object":"o","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"),
      "data: [DONE]\n\n",
      sse(chunk(R"({"content":"after done"})")),
  }, 20));
  // Seven pieces give five items. The comment line and the role delta with empty content produce
  // nothing, the piece with two events produces Hel and lo separately, the chunk without choices
  // still yields its usage, and what follows the done line is ignored.
  auto items = stream_all(*make("openrouter"));
  ASSERT_EQ(items.size(), 5u);
  for (const auto& i : items) ASSERT_TRUE(i.ok());
  EXPECT_EQ(items[0].value(), StreamToken::thinking("think"));
  EXPECT_EQ(items[1].value(), StreamToken::text("Hel"));
  EXPECT_EQ(items[2].value(), StreamToken::text("lo"));
  EXPECT_EQ(items[3].value().get_if<StreamToken::Usage>()->usage.total_tokens, 3u);
  EXPECT_EQ(items[4].value(), StreamToken::done());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(Value::parse(reqs[0].body)["stream"], true);
}

TEST_F(LlmVendor, StreamSplitAtEveryByteAndInsideCharacters) {
  const std::string body = ": hi\n\n" + sse(chunk(R"({"content":"é✓ {x} \"q\""})")) +
                           sse(chunk(R"({"content":"😀"})")) + "data: [DONE]\n\n";
  std::vector<std::string> bytes;
  // One piece per byte cuts the stream at each possible place, including inside é, ✓ and 😀, which
  // take 2, 3 and 4 bytes in UTF-8. The braces and escaped quotes in the content must not be
  // mistaken for the end of an event's JSON.
  for (char c : body) bytes.emplace_back(1, c);
  server.always(fixtures::stream(bytes));
  auto items = stream_all(*make("openai"));
  EXPECT_EQ(texts(items), "é✓ {x} \"q\"😀");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().value(), StreamToken::done());
  for (const auto& i : items) {
    ASSERT_TRUE(i.ok());
    // These three bytes are U+FFFD in UTF-8, the replacement character that shows up when a cut
    // sequence is decoded before its remaining bytes arrive.
    if (auto* t = i.value().get_if<StreamToken::Text>()) EXPECT_EQ(t->text.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST_F(LlmVendor, StreamToolCallsInFragmentsOutOfOrder) {
  // Wraps an array of call fragments in a delta. Fragments belong together by their index, and
  // their argument strings are appended in order of arrival.
  auto tc = [](const std::string& calls) { return sse(chunk(R"({"tool_calls":)" + calls + "}")); };
  server.always(fixtures::stream({
      tc(R"([{"index":1,"id":"call_b","type":"function","function":{"name":"beta","arguments":""}}])"),
      tc(R"([{"index":0,"id":"call_a","type":"function","function":{"name":"alpha","arguments":"{\"x\""}}])"),
      tc(R"([{"index":1,"function":{"arguments":"{\"y\":"}}])"),
      tc(R"([{"index":0,"function":{"arguments":":1}"}}])"),  // alpha completes here
      tc(R"([{"index":2,"function":{"name":"gamma","arguments":"{\"z\":true}"}}])"),  // never gets an id
      tc(R"([{"index":1,"function":{"arguments":"[2"}}])"),
      sse(chunk(R"({})", R"(,"finish_reason":"tool_calls")")),  // drains beta (unreadable) and gamma
      "data: [DONE]\n\n",
  }));
  auto items = stream_all(*make("nvidia"));
  ASSERT_EQ(items.size(), 4u);
  // Alpha comes first although beta was begun earlier: its pieces {"x" and :1} join to {"x":1},
  // which is complete, so it is handed over without waiting for the finish reason.
  auto* first = items[0].value().get_if<StreamToken::ToolCall>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "call_a");
  EXPECT_EQ(first->name, "alpha");
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma into
  // two macro arguments.
  EXPECT_EQ(first->args, (Value{{"x", 1}}));
  // Keyed by name because the test leaves open in which order the two remaining calls are drained.
  std::map<std::string, StreamToken::ToolCall> drained;
  for (int i = 1; i <= 2; ++i) {
    auto* t = items[i].value().get_if<StreamToken::ToolCall>();
    ASSERT_NE(t, nullptr);
    drained[t->name] = *t;
  }
  EXPECT_EQ(drained["beta"].id, "call_b");
  // Beta's pieces join to {"y":[2, which never becomes valid JSON. The call is still delivered,
  // with an empty object for its arguments.
  EXPECT_EQ(drained["beta"].args, Value::object());
  // Gamma was sent without an id, so the client makes one up; 36 characters is the length of a
  // UUID in text form.
  EXPECT_EQ(drained["gamma"].id->size(), 36u);
  EXPECT_EQ(drained["gamma"].args, (Value{{"z", true}}));
  EXPECT_EQ(items[3].value(), StreamToken::done());
}

TEST_F(LlmVendor, StreamEndsWithTheBodyOrWithAnError) {
  // Ends without a done line: drained calls, then Done.
  server.always(fixtures::stream({sse(chunk(R"({"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"}}]})")),
                                  "data: [DO", "NE]\n\n"}));
  // The done line comes in two pieces, data: [DO and NE], and has to be put together again. The
  // call has readable arguments but no id, and it must still come out ahead of Done.
  auto items = stream_all(*make("openai"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value().get_if<StreamToken::ToolCall>()->name, "f");
  EXPECT_EQ(items[1].value(), StreamToken::done());

  // Cut mid-stream: the tokens so far, then one error, no Done.
  server.always(fixtures::stream({sse(chunk(R"({"content":"a"})")), "data: {\"id\":"}, 0, false));
  items = stream_all(*make("openai"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value(), StreamToken::text("a"));
  ASSERT_FALSE(items[1].ok());
  EXPECT_EQ(items[1].error().kind(), LlmError::Kind::Other);
  EXPECT_EQ(items[1].error().display().rfind("LLM error: Stream error: ", 0), 0u) << items[1].error().display();

  // Legacy single function call.
  server.always(fixtures::stream({sse(chunk(R"({"function_call":{"name":"fn","arguments":"{\"a\":1}"}})")),
                                  sse(chunk(R"({"function_call":{"name":"fn","arguments":"not json"}})"))}));
  // Each function_call chunk gives a call of its own instead of being gathered as fragments.
  // Arguments that are not JSON become null here, whereas the tool_calls path above turns them
  // into an empty object.
  items = stream_all(*make("openai"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].value().get_if<StreamToken::ToolCall>()->args, (Value{{"a", 1}}));
  EXPECT_TRUE(items[1].value().get_if<StreamToken::ToolCall>()->args.is_null());
}

TEST_F(LlmVendor, AHostileStreamEndsWithAnError) {
  // The number is 10 * 1024 * 1024, written out here, while ReplyBodyIsBoundedInSize builds the
  // same text from kMaxBodyBytes. A change to that constant needs this line changed as well.
  const std::string limit = "the response body is larger than request limit: 10485760";
  // About 12 MB of small content events: more than a run may keep of one reply.
  std::vector<std::string> endless;
  std::string block;
  // A block holds 256 events of 4000 letters each, and twelve blocks carry 12288000 letters. No
  // single event is large, so the limit has to apply to the sum over the stream.
  for (int i = 0; i < 256; ++i) block += sse(chunk(R"({"content":")" + std::string(4000, 'x') + R"("})"));
  for (int i = 0; i < 12; ++i) endless.push_back(block);
  // One event that never closes, 12 MB long.
  std::vector<std::string> open_event = {R"(data: {"choices":[{"index":0,"delta":{"content":")"};
  // The string opened in the first piece is never closed, so these 12 MiB have to be bounded while
  // the event is still incomplete.
  for (int i = 0; i < 12; ++i) open_event.push_back(std::string(1 << 20, 'a'));
  // The error is matched as a prefix, so a case may give just the part that is fixed. In the case
  // without choices, column 37 is the closing brace of the 37-byte body, the point where the
  // missing member becomes certain.
  struct Case {
    std::string name;
    fixtures::Script script;
    std::string error;  // after "LLM error: Stream error: "
  } cases[] = {
      {"endless content", fixtures::stream(endless, 0, false), limit},
      {"event that never closes", fixtures::stream(open_event, 0, false), limit},
      {"error event",
       fixtures::stream({sse(chunk(R"({"content":"a"})")), sse(R"({"error":{"message":"overloaded"}})"),
                         sse(chunk(R"({"content":"b"})"))}),
       "service error: overloaded"},
      {"JSON body without choices", fixtures::reply(200, R"({"id":"r","object":"chat.completion"})"),
       "error decoding response body: missing field `choices` at line 1 column 37"},
      {"JSON error body", fixtures::reply(200, R"({"error":{"message":"bad key","type":"auth"}})"),
       "service error: bad key"},
      {"invalid JSON body", fixtures::reply(200, "no json here"),
       "error decoding response body: the reply held no event"},
      {"empty body", fixtures::reply(200, ""), "error decoding response body: the reply held no event"},
      {"cut JSON body", fixtures::reply(200, R"({"choices":[{"delta":{"content":"a"}})"),
       "error decoding response body: the reply ended inside an event"},
      {"unterminated event, then valid ones",
       fixtures::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"cut\n\n", sse(chunk(R"({"content":"b"})")),
                         sse(chunk(R"({"content":"c"})"))}),
       "error decoding response body: "},
      {"unterminated event outside strings, then valid ones",
       fixtures::stream({"data: {\"choices\":[\n\n", sse(chunk(R"({"content":"b"})"))}),
       "error decoding response body: the reply ended inside an event"},
  };
  for (auto& c : cases) {
    server.always(c.script);
    auto items = stream_all(*make("openai"));
    ASSERT_FALSE(items.empty()) << c.name;
    // The cases with an unterminated event go on with valid ones, and those must not turn the
    // damaged stream into a success.
    ASSERT_FALSE(items.back().ok()) << c.name << ": ended as a success";
    EXPECT_EQ(items.back().error().kind(), LlmError::Kind::Other);
    EXPECT_EQ(items.back().error().display().rfind("LLM error: Stream error: " + c.error, 0), 0u)
        << c.name << ": " << items.back().error().display();
    // The error has to be the last item and the only failure, and no Done may come before it, or a
    // reader could take a partial reply for a whole one.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      ASSERT_TRUE(items[i].ok()) << c.name;
      EXPECT_NE(items[i].value(), StreamToken::done()) << c.name;
    }
    EXPECT_LE(texts(items).size(), react::llm::http::kMaxBodyBytes) << c.name;
    if (c.name == "error event") {
      // The content b sent after the error event is not delivered.
      EXPECT_EQ(texts(items), "a");
    }
  }
  // A chunk without the fields the stream does not use keeps its content.
  server.always(fixtures::stream({sse(R"({"choices":[{"delta":{"content":"kept"}}]})")}));
  // The chunk has no id, object, created, model or index. No done line is sent either, so Done
  // here follows from the body ending properly.
  auto items = stream_all(*make("openai"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value(), StreamToken::text("kept"));
  EXPECT_EQ(items[1].value(), StreamToken::done());
}

TEST_F(LlmVendor, ASlowReaderHoldsTheTransferBackWithoutLosingData) {
  // About 4 MB of events: more than the client buffers, so the transfer pauses
  // while nobody reads and resumes afterwards.
  std::string big;
  // The count must stay below the cap of 100000 items in collect(), and the events together below
  // the size limit for a reply, or the stream would be cut for another reason than the one tested.
  const int kEvents = 20000;
  for (int i = 0; i < kEvents; ++i) {
    // The running number in front of the filler lets the loop at the end detect a lost, repeated
    // or reordered event.
    big += sse(chunk(R"({"content":")" + std::to_string(i) + " " + std::string(150, 'x') + R"("})"));
  }
  server.always(fixtures::stream({big, "data: [DONE]\n\n"}));
  // The client is a temporary that is destroyed at the end of this statement, so the open stream
  // has to keep its transfer going without it.
  auto rx = run(make("openai")->stream_complete(std::nullopt, request, session, ctx));
  ASSERT_TRUE(rx.ok());
  auto stream = std::move(rx).value();
  auto first = run(stream.recv());
  ASSERT_TRUE(first && first->ok());
  // Nothing is read during this pause, which gives the transfer time to fill the buffer and stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto rest = run(collect(std::move(stream)));
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(kEvents));  // kEvents - 1 texts and Done
  // Event 0 was already taken by the single recv() above, so the numbering of the rest begins at
  // 1.
  int expect = 1;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i, ++expect) {
    ASSERT_TRUE(rest[i].ok());
    auto* t = rest[i].value().get_if<StreamToken::Text>();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->text.substr(0, t->text.find(' ')), std::to_string(expect));
  }
  EXPECT_EQ(rest.back().value(), StreamToken::done());
}

TEST_F(LlmVendor, DroppingTheStreamStopsTheTransfer) {
  // The server never finishes this reply, so the connection can end only from the client's side.
  server.always(fixtures::endless_stream({sse(chunk(R"({"content":"first"})"))}));
  auto c = make("openai");
  auto rx = run(c->stream_complete(std::nullopt, request, session, ctx));
  ASSERT_TRUE(rx.ok());
  auto stream = std::move(rx).value();
  auto first = run(stream.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value(), StreamToken::text("first"));
  { auto drop = std::move(stream); }
  // The server notices the closed connection some time after the drop, so the count is polled
  // instead of read once.
  EXPECT_TRUE(ChatServer::eventually([&] { return server.clients_gone() == 1; })) << "server still sending";
}

TEST_F(LlmVendor, CancellingAWaitOnAnEndlessStreamStopsIt) {
  server.always(fixtures::endless_stream());
  auto c = make("openrouter");
  // The lambda is a temporary, and its coroutine reaches the captured variables through it. That
  // works because run() finishes within the same full expression; storing the task and running it
  // later would leave it with a dead closure.
  auto got = run([&]() -> core::rt::Task<bool> {
    auto rx = co_await c->stream_complete(std::nullopt, request, session, ctx);
    if (!rx.ok()) co_return false;
    // The stream is local to the coroutine, so returning after the time-out destroys it, and with
    // it the transfer.
    auto stream = std::move(rx).value();
    auto item = co_await core::rt::timeout(std::chrono::milliseconds(200), stream.recv());
    co_return item.has_value();  // the wait was cut by the time-out
  }());
  EXPECT_FALSE(got);
  EXPECT_TRUE(ChatServer::eventually([&] { return server.clients_gone() == 1; }));
  // And a cancelled wait for the response head aborts the transfer too.
  ChatServer silent;
  // This server sends no response head before its sleep is over, so the wait is cut before
  // complete() has anything to read.
  silent.always({fixtures::Step{fixtures::Step::Kind::Sleep, {}, 1000}});
  auto c2 = make("openai", silent.base_url());
  auto t0 = std::chrono::steady_clock::now();
  auto timed = run(core::rt::timeout(std::chrono::milliseconds(100), c2->complete(std::nullopt, request, session, ctx)));
  EXPECT_FALSE(timed.has_value());
  // The clock covers the cancellation as well as the time-out of 100 ms; a cancel that had to wait
  // for a stuck transfer would show up here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(LlmVendor, BearerTokenNeverFollowsARedirect) {
  // A second loopback address makes the redirect lead to a different host. That host would answer
  // with a valid reply, so following the redirect would turn the expected failure into a success.
  ChatServer other("127.0.0.2");
  other.always(fixtures::reply(200, kReply));
  server.always(fixtures::reply(302, "", "", {{"Location", other.base_url() + "/steal"}}));
  auto c = make("openai");
  auto r = run(c->complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(r.ok());
  // The redirect is reported like any other status outside the success range, here with an empty
  // body.
  EXPECT_EQ(r.error().display(), "HTTP error: HTTP 302 Found: ");
  auto s = run(c->stream_complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(s.ok());
  // A round trip to the other host made after them comes back; by then it
  // has had no other request.
  ASSERT_TRUE(run(make("openai", other.base_url() + "/v1")->complete(std::nullopt, request, session, ctx)).ok());
  auto reached = other.requests();
  // The single request is the direct one made just above; a followed redirect would have added one
  // for /steal.
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].path, "/v1/chat/completions");
}

TEST_F(LlmVendor, ApiKeyStaysOutOfErrorTexts) {
  // A server that echoes the credentials back in its error body.
  server.on_request([](const fixtures::RecordedRequest& rq) {
    // The whole Authorization value goes into the body, and an error text normally repeats the
    // body, so the key must be removed on the way.
    return fixtures::reply(401, "bad key: " + rq.header("authorization").value_or(""), "text/plain");
  });
  auto c = make("openai");
  auto r = run(c->complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().find(kKey), std::string::npos) << r.error().display();
  // The debug form is checked separately because it is another rendering of the error and could
  // show what display() hides.
  EXPECT_EQ(r.error().debug().find(kKey), std::string::npos);
  auto s = run(c->stream_complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().find(kKey), std::string::npos);
  // A key that would break the header block is refused without showing it.
  const std::string evil = "sk-abcdefgh\r\nX-Injected: 1";
  // Built directly because make() passes kKey. The line break in this key would end the
  // Authorization line and start a header of its own.
  vendor::openai::OpenAiClient bad(server.base_url(), "m", evil);
  auto e = run(bad.complete(std::nullopt, request, session, ctx));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), LlmError::Kind::Http);
  EXPECT_EQ(e.error().display().find("sk-abcdefgh"), std::string::npos);
  // Two requests came from the calls with the good key, so the refused key was stopped before
  // anything was sent.
  EXPECT_EQ(server.request_count(), 2u);
}

// Log lines may be written from a thread other than the test's, so writing and copying both take
// the mutex. Each line is stored as target and message, in owned strings that can be read after
// the logging call has returned.
struct CaptureLog : core::log::Backend {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> lines;
  // Levels that compare above Info are turned off, so the expected lists below hold no finer
  // lines.
  bool enabled(core::log::Level level, std::string_view) const override { return level <= core::log::Level::Info; }
  void write(const core::log::Record& r) override {
    std::lock_guard lock(m);
    lines.emplace_back(std::string(r.target), std::string(r.message));
  }
  // Returns a copy made under the lock, so the caller can go through it while further lines are
  // being added.
  std::vector<std::string> messages() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(l.second);
    return out;
  }
};

// Sends the log to a capture for the length of a scope. The previous backend is read when the
// members are initialized, before the constructor body replaces it, and the destructor body puts
// it back before log is destroyed, so the logger is not left pointing at a dead object.
struct InstallLog {
  CaptureLog log;
  core::log::Backend* previous = core::log::backend();
  InstallLog() { core::log::install(&log); }
  ~InstallLog() { core::log::install(previous); }
};

TEST_F(LlmVendor, LogLinesOfCompleteAndStream) {
  // Cuts each line at its first colon, which drops the parts that vary, such as durations and
  // bodies: a line beginning Resp: {"OpenAI": becomes Resp.
  auto prefixes = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(0, l.find(':')));
    return out;
  };
  server.always(fixtures::reply(200, kReply));
  {
    InstallLog cap;
    ASSERT_TRUE(run(make("openai")->complete(std::nullopt, request, session, ctx)).ok());
    auto lines = cap.log.messages();
    ASSERT_EQ(prefixes(lines), (std::vector<std::string>{"[TIMING] convert_request", "Req", "[TIMING] HTTP send+wait",
                                                         "[TIMING] response.json()", "[TIMING] complete total",
                                                         "Resp"}));
    // Req and the colon and space after it take 5 characters, so the request body starts at
    // position 5.
    EXPECT_EQ(lines[1].substr(5, 10), R"({"model":")");
    EXPECT_EQ(lines[5].substr(0, 16), R"(Resp: {"OpenAI":)");
    for (const auto& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos);
    EXPECT_EQ(cap.log.lines[0].first, "react::llm::vendor::openai");
  }
  server.always(fixtures::reply(500, "x"));
  {
    InstallLog cap;
    ASSERT_FALSE(run(make("nvidia")->complete(std::nullopt, request, session, ctx)).ok());
    // A failed status ends the sequence after the wait for the reply: there is no line for reading
    // JSON, for the total or for the response.
    EXPECT_EQ(prefixes(cap.log.messages()),
              (std::vector<std::string>{"[TIMING] convert_request", "Req", "[TIMING] HTTP send+wait"}));
  }
  server.always(fixtures::stream({"data: [DONE]\n\n"}));
  {
    InstallLog cap;
    stream_all(*make("openrouter"));
    // This check has to come before the nvidia stream, since both write to the same capture.
    // Streaming through openrouter logs nothing at these levels, while nvidia logs its request.
    EXPECT_TRUE(cap.log.messages().empty());
    stream_all(*make("nvidia"));
    EXPECT_EQ(prefixes(cap.log.messages()), (std::vector<std::string>{"Req"}));
  }
}

TEST_F(LlmVendor, ManyConcurrentStreamsShareTheDriver) {
  std::vector<std::string> pieces;
  // Fifty events of one letter each, so a stream that is read in full counts exactly 50
  // characters.
  for (int i = 0; i < 50; ++i) pieces.push_back(sse(chunk(R"({"content":"x"})")));
  server.always(fixtures::stream(pieces));
  auto c = make("openai");
  auto counts = run([&]() -> core::rt::Task<std::vector<std::size_t>> {
    std::vector<core::rt::JoinHandle<std::size_t>> handles;
    for (int i = 0; i < 20; ++i) {
      // The tasks borrow the client, session and context of the test. They stay valid because the
      // joins below keep run() from returning until each task has finished.
      handles.push_back(core::rt::spawn(count_stream(c.get(), request, &session, &ctx)));
    }
    std::vector<std::size_t> out;
    for (auto& h : handles) out.push_back((co_await h.join()).value());
    co_return out;
  }());
  // A stream that failed to open counts 0, and one that lost or repeated an event misses 50, so
  // this one comparison covers both.
  for (auto n : counts) EXPECT_EQ(n, 50u);
}

}  // namespace
