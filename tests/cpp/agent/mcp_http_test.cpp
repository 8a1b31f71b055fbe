// The client over HTTP against a scripted fake (session ids, reply kinds,
// failures), and against real MCP servers over both transports.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <sstream>

#include "agent/mcp/client.hpp"
#include "mcp_support.hpp"
#include "temp_dir.hpp"

namespace {

using agent::mcp::client::McpClient;
using core::json::Value;
using mcp_test::run;

using mcp_test::json;

// {id} is not valid JSON: the fake server has to put a value there before the reply goes out, or
// the client could not parse it.
const std::string kResponse = R"({"jsonrpc":"2.0","id":{id},"result":{"v":1}})";

// The fake HTTP server with routes written to a script file.
class FakeHttp {
 public:
  // routes maps a path to its list of replies, which are handed out in order, one per request. The
  // script is written before the process starts, because the process gets its path as an argument.
  explicit FakeHttp(Value routes) {
    Value script{{"routes", std::move(routes)}, {"record", (dir_ / "record.jsonl").string()}};
    auto path = dir_.write("script.json", core::json::to_string(script));
    peer_ = std::make_unique<mcp_test::Peer>(
        std::vector<std::string>{"python3", (mcp_test::fixtures() / "mcp_fake_http.py").string(), path.string()});
  }
  std::string url(const std::string& path) const { return peer_->url(path); }
  // Reads the record afresh on each call, one JSON object per line, in the order of the requests.
  // It covers every route of this server, so tests with several routes filter by path. An empty
  // list is how a test shows that nothing was sent.
  std::vector<Value> recorded() const {
    std::vector<Value> out;
    std::istringstream in(dir_.read("record.jsonl"));
    for (std::string l; std::getline(in, l);) out.push_back(json(l));
    return out;
  }

 private:
  // Declared before peer_, since the constructor writes the script here first and members are
  // destroyed in reverse order: the peer goes before the directory that holds its script and
  // record.
  agent_test::TempDir dir_;
  std::unique_ptr<mcp_test::Peer> peer_;
};

// Finds the first header with this name. The recorded name is lower-cased but the argument is not,
// so callers must pass lower case: "Accept" would never match. An absent header gives nullopt and
// an empty one gives "", a difference the session tests depend on.
std::optional<std::string> header(const Value& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// A 200 with the standard response as JSON. Content-Type is added to the caller's headers, so a
// test names just the extra ones, such as a session id.
Value ok_reply(Value headers = Value::array()) {
  headers.push_back({"Content-Type", "application/json"});
  return Value{{"status", 200}, {"headers", headers}, {"body", kResponse}};
}

// Each reply decides the session id of the request after it, so the check on request i is really
// about reply i-1: reply 0 names abc, and request 1 sends it.
TEST(McpHttp, KeepsTheSessionIdAndSendsTheHeaders) {
  // The header name comes in two spellings, because the client must match it whatever its case.
  FakeHttp fake(Value{{"/mcp",
                       {ok_reply(json(R"([["Mcp-Session-Id","abc"]])")), ok_reply(json(R"([["mcp-session-id","def"]])")),
                        ok_reply(), ok_reply(json(R"([["Mcp-Session-Id","bad\u00e9"]])")),
                        Value{{"status", 500}, {"headers", json(R"([["Mcp-Session-Id","lost"]])")}, {"body", ""}},
                        ok_reply(json(R"([["Mcp-Session-Id",""]])")), ok_reply()}}});
  // The two trailing slashes are there to be removed: the server must see the path /mcp.
  auto client = McpClient::connect_http(fake.url("/mcp//"));
  // The results are dropped because the requests are what is checked, and the fifth reply is a
  // failure anyway. The second call alone has params, with its keys out of order.
  for (int i = 0; i < 7; ++i) (void)run(client->call("ping", i == 1 ? std::optional<Value>(json(R"({"b":1,"a":2})"))
                                                                   : std::nullopt));
  auto requests = fake.recorded();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0]["path"], "/mcp");
  EXPECT_FALSE(header(requests[0], "mcp-session-id"));
  EXPECT_EQ(header(requests[1], "mcp-session-id"), "abc");
  EXPECT_EQ(header(requests[2], "mcp-session-id"), "def");
  EXPECT_EQ(header(requests[3], "mcp-session-id"), "def");  // a reply without the header leaves it
  EXPECT_EQ(header(requests[4], "mcp-session-id"), "def");  // a value with a byte above 0x7E is ignored
  EXPECT_EQ(header(requests[5], "mcp-session-id"), "def");  // so is the id of a failed reply
  EXPECT_EQ(header(requests[6], "mcp-session-id"), "");     // an empty id is kept and sent
  EXPECT_EQ(header(requests[0], "content-type"), "application/json");
  EXPECT_EQ(header(requests[0], "accept"), "application/json, text/event-stream");
  // Without params the key is left out and not sent as null. Ids count up from 1 within a client,
  // and keys are written in sorted order, so {"b":1,"a":2} goes out as {"a":2,"b":1} in the next
  // request.
  EXPECT_EQ(requests[0]["body"], R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(requests[1]["body"], R"({"id":2,"jsonrpc":"2.0","method":"ping","params":{"a":2,"b":1}})");
}

// A handshake starts a new session: it names none, and what its reply names
// (or that it names none) is what later requests carry. A failed handshake
// leaves the held id.
TEST(McpHttp, AHandshakeStartsANewSession) {
  // Answers the second "initialize". That request names no session, so the 404 starts no renewal
  // and the count stays at seven; the id "lost" must not be taken over.
  const Value lost = Value{{"status", 404}, {"headers", json(R"([["Mcp-Session-Id","lost"]])")}, {"body", ""}};
  FakeHttp fake(Value{{"/mcp",
                       {ok_reply(json(R"([["Mcp-Session-Id","abc"]])")), ok_reply(json(R"([["Mcp-Session-Id","def"]])")),
                        ok_reply(), lost, ok_reply(), ok_reply(), ok_reply()}}});
  auto client = McpClient::connect_http(fake.url("/mcp"));
  // Lines up by position with the seven replies above and with the expected ids below.
  const char* methods[] = {"ping", "initialize", "ping", "initialize", "ping", "initialize", "ping"};
  for (const char* m : methods) (void)run(client->call(m, std::nullopt));
  auto requests = fake.recorded();
  ASSERT_EQ(requests.size(), 7u);
  // Request 1 is a handshake and leaves out abc although it is held. Its reply names def, which
  // request 2 sends. Handshake 3 fails, so request 4 still sends def. Handshake 5 succeeds without
  // naming an id, so request 6 sends none.
  const std::optional<std::string> sent[] = {std::nullopt, std::nullopt, "def", std::nullopt,
                                             "def",        std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(header(requests[i], "mcp-session-id"), sent[i]) << "request " << i << " (" << methods[i] << ")";
  }
}

// Runs one "ping" against each reply shape. A plain body is taken as the answer to its own request
// even with another id (77), while in a stream the client passes over notifications and server
// requests until the response comes.
TEST(McpHttp, ReadsEveryKindOfReply) {
  // The charset parameter is deliberate: the reply must still be recognised as an event stream.
  const Value sse_headers = json(R"([["Content-Type","text/event-stream; charset=utf-8"]])");
  const Value json_headers = json(R"([["Content-Type","application/json"]])");
  // Two expectations rest on sums. The 500 body is cut to 200 characters with its newline turned
  // into a space: "first line " is 11, which leaves 189 of the 300 letters. The size 10485761 is
  // one byte over the limit of 10 * 1024 * 1024 = 10485760, for plain bodies and streams alike.
  struct Case {
    std::string name;
    Value reply;
    std::string error;  // empty: the response {"v":1}
  } cases[] = {
      {"plain", ok_reply(), ""},
      {"other-id", Value{{"status", 200}, {"body", R"({"jsonrpc":"2.0","id":77,"result":{"v":1}})"}}, ""},
      {"sse",
       Value{{"status", 200}, {"headers", sse_headers},
             {"chunks", {"event: message\ndata: " + kResponse + "\n\n"}}},
       ""},
      {"sse-notification-first",
       Value{{"status", 200}, {"headers", sse_headers},
             {"chunks",
              {"event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n",
               "data: {\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"roots/list\"}\n\n", "data: " + kResponse + "\n\n"}}},
       ""},
      {"sse-no-data", Value{{"status", 200}, {"headers", sse_headers}, {"chunks", {"event: message\n\n"}}},
       "HTTP transport error: HTTP error: No data in SSE stream"},
      {"404", Value{{"status", 404}, {"body", "not here"}},
       "HTTP transport error: HTTP error: Request error: http status: 404 (not here)"},
      {"400-jsonrpc",
       Value{{"status", 400},
             {"body", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},)"
                      R"("id":null})"}},
       "HTTP transport error: HTTP error: Request error: http status: 400 (Bad Request: No valid session ID provided)"},
      {"500-long", Value{{"status", 500}, {"body", "first line\n" + std::string(300, 'e')}},
       "HTTP transport error: HTTP error: Request error: http status: 500 (first line " + std::string(189, 'e') + ")"},
      {"503", Value{{"status", 503}, {"body", ""}}, "HTTP transport error: HTTP error: Request error: http status: 503"},
      {"202", Value{{"status", 202}, {"body", ""}}, "Protocol error: HTTP response parse error: "},
      {"not-json", Value{{"status", 200}, {"body", "hello"}}, "Protocol error: HTTP response parse error: "},
      {"304", Value{{"status", 304}}, "HTTP transport error: HTTP error: HTTP 304 (empty body)"},
      {"300", Value{{"status", 300}, {"body", "choose another"}}, "HTTP transport error: HTTP error: choose another"},
      {"too-large", Value{{"status", 200}, {"headers", json_headers}, {"size", 10485761}},
       "HTTP transport error: HTTP error: Read body error: the response body is larger than request limit: 10485760"},
      {"sse-too-large", Value{{"status", 200}, {"headers", sse_headers}, {"size", 10485761}},
       "HTTP transport error: HTTP error: Read error: the response body is larger than request limit: 10485760"},
  };
  // One server serves the whole table: each case gets a route named after it, holding its single
  // reply.
  Value routes = Value::object();
  for (const auto& c : cases) routes["/" + c.name] = Value::array({c.reply});
  FakeHttp fake(routes);
  for (const auto& c : cases) {
    // A new client for each case, so no session id or other state carries over.
    auto client = McpClient::connect_http(fake.url("/" + c.name));
    auto r = run(client->call("ping", std::nullopt));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r->result, json(R"({"v":1})")) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind with position 0 looks at the start alone, so this is a prefix test. It leaves room
      // for the detail that follows "parse error: " in some messages.
      EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << c.name << ": " << r.error().display();
      // Status errors are compared in full, because a prefix test would miss extra text, for
      // example after "http status: 503", where an empty body must add nothing.
      if (c.error.find("http status") != std::string::npos) EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

// A request refused with 404, or with a 400 whose message names the session,
// while it named a session: the client shakes hands afresh (no session id on "initialize", then the notification in
// the new session) and sends the request once more; at most once per call.
// Without a session there is nothing to renew.
TEST(McpHttp, ARefusedSessionIsRenewedOnceAndTheRequestSentAgain) {
  // Two different ids, so that the record shows whether a request went out in the old session or
  // in the renewed one.
  const Value init_s1 = ok_reply(json(R"([["Mcp-Session-Id","s1"]])"));
  const Value init_s2 = ok_reply(json(R"([["Mcp-Session-Id","s2"]])"));
  // The message inside the JSON-RPC error, not the raw body, is what the final error shows in
  // parentheses.
  const Value gone_404{{"status", 404},
                       {"body", R"({"jsonrpc":"2.0","id":"server-error","error":{"code":-32600,"message":"Session not found"}})"}};
  // With status 400 the wording decides: this message speaks of the session, so it leads to a
  // renewal.
  const Value gone_400{{"status", 400},
                       {"body", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})"}};
  // Same status, but the message says nothing of a session. Sending such a request again would
  // repeat a call that the server has judged and turned down.
  const Value over_limit{{"status", 400},
                         {"body", R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"amount 500 over the limit"},"id":null})"}};
  // Answers "notifications/initialized", which expects no response body.
  const Value accepted{{"status", 202}, {"body", ""}};
  const Value down{{"status", 503}, {"body", "down for a moment"}};
  struct Case {
    std::string name;
    // One reply for each request the client should send. In "404-renewed" the five go to the first
    // handshake, the refused ping, the new handshake, its notification and the repeated ping.
    std::vector<Value> replies;  // to "initialize" (the client's own), then to the call
    // What the server saw after the first "initialize": method and session id.
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    std::string error;  // empty: the call answers {"v":1}
  } cases[] = {
      {"404-renewed", {init_s1, gone_404, init_s2, accepted, ok_reply()},
       {{"ping", "s1"}, {"initialize", std::nullopt}, {"notifications/initialized", "s2"}, {"ping", "s2"}}, ""},
      {"400-renewed", {init_s1, gone_400, init_s2, accepted, ok_reply()},
       {{"ping", "s1"}, {"initialize", std::nullopt}, {"notifications/initialized", "s2"}, {"ping", "s2"}}, ""},
      {"handshake-fails", {init_s1, gone_400, down},
       {{"ping", "s1"}, {"initialize", std::nullopt}},
       "HTTP transport error: HTTP error: Request error: http status: 400 (Bad Request: No valid session ID "
       "provided): session not known to the server (HTTP 400); renewing it failed: HTTP transport error: HTTP "
       "error: Request error: http status: 503 (down for a moment)"},
      // A 400 about the request itself is not a refused session: nothing is
      // sent again.
      {"400-other", {init_s1, over_limit, ok_reply()}, {{"ping", "s1"}},
       "HTTP transport error: HTTP error: Request error: http status: 400 (amount 500 over the limit)"},
      {"second-try-fails", {init_s1, gone_404, init_s2, accepted, gone_404},
       {{"ping", "s1"}, {"initialize", std::nullopt}, {"notifications/initialized", "s2"}, {"ping", "s2"}},
       "HTTP transport error: HTTP error: Request error: http status: 404 (Session not found)"},
      {"stateless", {ok_reply(), gone_404}, {{"ping", std::nullopt}},
       "HTTP transport error: HTTP error: Request error: http status: 404 (Session not found)"},
      {"other-status", {init_s1, down}, {{"ping", "s1"}},
       "HTTP transport error: HTTP error: Request error: http status: 503 (down for a moment)"},
  };
  Value routes = Value::object();
  for (const auto& c : cases) routes["/" + c.name] = Value(c.replies);
  FakeHttp fake(routes);
  for (const auto& c : cases) {
    auto client = McpClient::connect_http(fake.url("/" + c.name));
    // A plain call sends this one request with no notification after it, so the second reply in
    // the list goes to the ping below.
    ASSERT_TRUE(run(client->call("initialize", std::nullopt)).ok()) << c.name;
    auto r = run(client->call("ping", std::nullopt));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r->result, json(R"({"v":1})")) << c.name;
      // A successful renewal must leave no trace of the refusal in the client's state.
      EXPECT_EQ(client->health_status().to_value()["state"], "connected") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Compared in full. When the renewal itself fails, the message must hold both the first
      // refusal and the reason the new handshake failed.
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    // The record mixes the requests of the cases run so far, so those of this case are picked out
    // by path. Bodies are recorded as text and need parsing to get at the method.
    for (const auto& request : fake.recorded()) {
      if (request["path"] != "/" + c.name) continue;
      seen.emplace_back(json(request["body"].get<std::string>())["method"].get<std::string>(),
                        header(request, "mcp-session-id"));
    }
    // Must stop here on an empty list, since erasing begin() of an empty vector is undefined.
    ASSERT_FALSE(seen.empty()) << c.name;
    seen.erase(seen.begin());  // the first handshake
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// The server's requests in the event stream of a reply are answered while
// the stream is read (the server here holds the response until it has all
// three answers), posted in the session to the same address.
TEST(McpHttp, AnswersTheServersRequestsInTheStream) {
  const Value sse_headers = json(R"([["Content-Type","text/event-stream"]])");
  // Four messages come before the response but three answers are due, since a notification has no
  // id and gets none. The second chunk carries two events, so the client must split events within
  // a chunk as well. The ids are the server's own: 1 may coincide with one of the client's, and
  // "r" must come back as a string.
  Value asking{{"status", 200},
               {"headers", sse_headers},
               {"answers", 3},
               {"chunks",
                {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n",
                 "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n"
                 "data: {\"jsonrpc\":\"2.0\",\"id\":\"r\",\"method\":\"roots/list\"}\n\n",
                 "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"sampling/createMessage\",\"params\":{}}\n\n",
                 "data: " + kResponse + "\n\n"}}};
  // The 202 is the last reply of the route and serves the three answers that the client posts.
  FakeHttp fake(Value{{"/mcp", {ok_reply(json(R"([["Mcp-Session-Id","s1"]])")), asking, Value{{"status", 202}}}}});
  auto client = McpClient::connect_http(fake.url("/mcp"));
  // Gives the client the session s1, which the answers must carry.
  ASSERT_TRUE(run(client->call("initialize", std::nullopt)).ok());
  const auto start = std::chrono::steady_clock::now();
  auto r = run(client->call("tools/call", std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r->result, json(R"({"v":1})"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));  // not the server's 10 s wait
  auto requests = fake.recorded();
  // The handshake, the tool call and three answers.
  ASSERT_EQ(requests.size(), 5u);
  // In the order the server asked: ping gets an empty result, roots/list an empty list, and a
  // method the client does not offer gets -32601, the JSON-RPC code for an unknown method.
  const char* answers[] = {
      R"({"id":1,"jsonrpc":"2.0","result":{}})",
      R"({"id":"r","jsonrpc":"2.0","result":{"roots":[]}})",
      R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // The first two requests are the client's own, hence i + 2. Both sides are parsed, so the
    // order of keys does not matter.
    EXPECT_EQ(json(requests[i + 2]["body"].get<std::string>()), json(answers[i])) << i;
    EXPECT_EQ(header(requests[i + 2], "mcp-session-id"), "s1") << i;
    EXPECT_EQ(requests[i + 2]["path"], "/mcp") << i;
  }
}

TEST(McpHttp, StopsReadingAtTheResponse) {
  // The server keeps the stream open after the response; the client does
  // not wait for its end.
  Value reply{{"status", 200},
              {"headers", json(R"([["Content-Type","text/event-stream"]])")},
              {"chunks", {"data: " + kResponse + "\n\n"}},
              {"hold", 30}};
  FakeHttp fake(Value{{"/held", {reply}}});
  auto client = McpClient::connect_http(fake.url("/held"));
  const auto start = std::chrono::steady_clock::now();
  auto r = run(client->call("ping", std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Well below the script's hold of 30, so a client that waited for the end of the stream would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(McpHttp, CancelledRequestsLeaveTheClientUsable) {
  // A stream that never brings the response: the abandoned request is
  // aborted and the next one goes through.
  Value held{{"status", 200},
             {"headers", json(R"([["Content-Type","text/event-stream"]])")},
             {"chunks", {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"}},
             {"hold", 30}};
  FakeHttp fake(Value{{"/mcp", {held, ok_reply()}}});
  auto client = McpClient::connect_http(fake.url("/mcp"));
  // The stream brings one notification and then nothing, so the call cannot finish by itself. An
  // empty optional means that the time-out ended it.
  auto timed = run(core::rt::timeout(std::chrono::milliseconds(300), mcp_test::as_optional(client->call("ping", std::nullopt))));
  EXPECT_FALSE(timed.has_value());
  // Uses the same client on purpose: an abandoned call that kept a lock or the connection would
  // block this one. It gets the second reply of the route.
  auto next = run(client->call("ping", std::nullopt));
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(*next->result, json(R"({"v":1})"));
}

TEST(McpHttp, ReportsRequestFailures) {
  const int closed_port = mcp_test::free_port();
  // A refused connection, unsuitable schemes and malformed addresses are to be reported alike. The
  // file address names something local that could be read without any server, so an error there
  // shows that the scheme itself was turned down.
  const std::string cases[] = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp",
      "ftp://127.0.0.1:" + std::to_string(closed_port) + "/mcp",
      "file:///etc/hostname",
      "",
      "not a url",
  };
  for (const auto& url : cases) {
    // Creating the client succeeds even for an empty address; the failure comes from the first
    // call.
    auto client = McpClient::connect_http(url);
    auto r = run(client->call("ping", std::nullopt));
    ASSERT_FALSE(r.ok()) << url;
    // Only the common prefix is checked, as the rest depends on the cause.
    EXPECT_EQ(r.error().display().rfind("HTTP transport error: HTTP error: Request error: ", 0), 0u)
        << url << ": " << r.error().display();
  }
}

TEST(McpHttp, FollowsRedirectsOnlyWithinTheOriginAndAsPost) {
  // A second server on the same host but another port, which makes it another origin. It would
  // answer properly, so a redirect followed there would show up as a success.
  FakeHttp other(Value{{"/mcp", {ok_reply()}}});
  auto redirect = [](int status, const std::string& to) {
    return Value{{"status", status}, {"headers", Value::array({Value::array({"Location", to})})}, {"body", ""}};
  };
  // The first reply sets the session id and the next five are the redirects, in the order of the
  // cases below. The single reply of /moved serves both requests that get there.
  FakeHttp fake(Value{
      {"/mcp",
       {ok_reply(json(R"([["Mcp-Session-Id","secret"]])")), redirect(307, other.url("/mcp")),
        redirect(308, other.url("/mcp")), redirect(302, "/moved"), redirect(307, "/moved"), redirect(303, "/moved")}},
      {"/moved", {ok_reply()}},
  });
  auto client = McpClient::connect_http(fake.url("/mcp"));
  ASSERT_TRUE(run(client->call("ping", std::nullopt)).ok());
  struct Case {
    std::string error;  // empty: followed
  } cases[] = {
      {"HTTP transport error: HTTP error: HTTP 307 (empty body)"},  // another port
      {"HTTP transport error: HTTP error: HTTP 308 (empty body)"},
      {""},  // 302 on the same origin: posted again
      {""},  // 307 likewise
      {"HTTP transport error: HTTP error: HTTP 303 (empty body)"},  // would be a GET
  };
  // The cases must run in this order, because each ping takes the next redirect from the route's
  // list.
  for (const auto& c : cases) {
    auto r = run(client->call("ping", std::nullopt));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r->result, json(R"({"v":1})"));
    } else {
      ASSERT_FALSE(r.ok());
      // A redirect that is not followed is reported by its own status, so the caller can tell it
      // from a connection failure.
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // The other origin never saw the session id (nor anything else).
  EXPECT_TRUE(other.recorded().empty());
  std::vector<Value> moved;
  for (const auto& r : fake.recorded()) {
    if (r["path"] == "/moved") moved.push_back(r);
  }
  // From the 302 and the 307. The 303 points to the same path but must not get there.
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& r : moved) {
    // Clients commonly turn a POST into a GET on a 302, which would lose the call; hence the
    // checks on the method here and on the body below.
    EXPECT_EQ(r["method"], "POST");
    // Within the origin the session id must travel along, or the redirected request would fall
    // outside the session.
    EXPECT_EQ(header(r, "mcp-session-id"), "secret");
    EXPECT_NE(r["body"].get<std::string>().find(R"("method":"ping")"), std::string::npos);
  }
}

TEST(McpHttp, RefusesAUrlWithANulByte) {
  FakeHttp fake(Value{{"/mcp", {ok_reply()}}});
  // The explicit length is needed because a string built from the literal alone would stop at the
  // NUL and be empty: one NUL plus the 8 characters of "/ignored" makes 9. An address cut at the
  // NUL would be a valid /mcp and get an answer, so the error and the empty record prove that it
  // was refused whole.
  auto client = McpClient::connect_http(fake.url("/mcp") + std::string("\0/ignored", 9));
  auto r = run(client->call("ping", std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "HTTP transport error: HTTP error: Request error: URL using bad/illegal format or missing URL");
  EXPECT_TRUE(fake.recorded().empty());
}

// ---- real servers ----------------------------------------------------------------------

// Drives one real server through the handshake and its tools.
void exercise_python_server(const std::shared_ptr<McpClient>& client) {
  // Has to come first, as the calls below need a session. The ASSERT checks leave just this
  // function when they fail, and the calling test then ends.
  auto caps = run(client->initialize());
  ASSERT_TRUE(caps.ok()) << caps.error().display();
  EXPECT_TRUE(caps->tools.is_object());
  EXPECT_TRUE(client->initialized());

  auto tools = run(client->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  // Indexed by name so that the order in which the server lists its tools does not matter. Looking
  // up a missing name with [] would insert an empty entry, hence the count check before echo is
  // used.
  std::map<std::string, agent::mcp::protocol::ToolDefinition> by_name;
  for (const auto& t : *tools) by_name[t.name] = t;
  ASSERT_TRUE(by_name.count("echo"));
  EXPECT_EQ(by_name["echo"].description, "Echo the text back");
  EXPECT_EQ(by_name["echo"].input_schema["properties"]["text"]["type"], "string");
  EXPECT_EQ(by_name["undocumented"].description, "");

  // The accented letter checks that UTF-8 text survives the way there and back.
  auto echoed = run(client->call_tool("echo", json(R"({"text":"héllo"})")));
  ASSERT_TRUE(echoed.ok()) << echoed.error().display();
  EXPECT_EQ((*echoed)["content"][0]["text"], "héllo");
  EXPECT_EQ((*echoed)["isError"], false);

  // A tool that fails turns into an error of the call, so callers need not look for isError in a
  // result.
  auto failed = run(client->call_tool("fail", json(R"({"message":"boom"})")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Protocol error: Error executing tool fail: boom");
  // The argument a has the wrong type and b is missing. The client sends this as it is and the
  // server objects in its own words, so just the prefix is compared.
  auto invalid = run(client->call_tool("add", json(R"({"a":"x"})")));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().display().rfind("Protocol error: ", 0), 0u);

  auto resources = run(client->list_resources());
  ASSERT_TRUE(resources.ok()) << resources.error().display();
  ASSERT_EQ(resources->size(), 1u);
  EXPECT_EQ((*resources)[0].uri, "memo://greeting");
  EXPECT_EQ((*resources)[0].mime_type, "text/plain");  // sent as "mimeType"
  auto read = run(client->read_resource("memo://greeting"));
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->contents.at(0).text, "hello from the server");
  // An unknown resource comes back as "Server error", unlike the tool failures above, which are
  // "Protocol error".
  auto missing = run(client->read_resource("memo://nothing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("Server error: ", 0), 0u) << missing.error().display();

  EXPECT_EQ(read->contents.at(0).mime_type, "text/plain");

  // One prompt argument without a description does not cost the others.
  auto prompts = run(client->list_prompts());
  // The list comes back directly, with no error to check, so a failure could show itself here only
  // through the size.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].to_value(),
            json(R"({"arguments":[{"description":"Who to greet","name":"name","required":true}],)"
                 R"("description":"Greet someone","name":"greet"})"));
  // The argument has no description on the server; it is kept, with an empty text in its place.
  EXPECT_EQ(prompts[1].to_value(),
            json(R"({"arguments":[{"description":"","name":"text","required":true}],)"
                 R"("description":"Summarise a text","name":"summarise"})"));

  // The tool call after the restart works without another initialize() from here, so restart()
  // must do the handshake itself.
  auto restarted = run(client->restart());
  ASSERT_TRUE(restarted.ok()) << restarted.error().display();
  EXPECT_EQ(client->health_status().to_value()["state"], "connected");
  EXPECT_TRUE(run(client->call_tool("add", json(R"({"a":2,"b":3})"))).ok());
}

TEST(McpRealServers, PythonServerOverStdio) {
  // The last argument picks the transport; the HTTP test below starts the same script with "http".
  // Sharing the checks shows that both transports give the same results.
  auto client = run(McpClient::spawn(mcp_test::venv_python(),
                                     {"-W", "ignore", (mcp_test::fixtures() / "mcp_server.py").string(), "stdio"}));
  ASSERT_TRUE(client.ok()) << client.error().display();
  exercise_python_server(client.value());
}

TEST(McpRealServers, PythonServerOverHttp) {
  mcp_test::Peer server({mcp_test::venv_python(), "-W", "ignore", (mcp_test::fixtures() / "mcp_server.py").string(),
                         "http"});
  // Without a port there is no address to connect to, so the test stops before building the
  // client.
  ASSERT_GT(server.port(), 0);
  // The trailing slash is dropped by the client, as the first test of the fake server shows.
  auto client = McpClient::connect_http(server.url("/mcp/"));
  exercise_python_server(client);
}

// Looser checks than for the Python fixture, whose contents the tests know in full: a few named
// tools by their results, and otherwise just that lists are not empty.
void exercise_everything_server(const std::shared_ptr<McpClient>& client) {
  auto caps = run(client->initialize());
  ASSERT_TRUE(caps.ok()) << caps.error().display();
  auto tools = run(client->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  bool has_echo = false;
  for (const auto& t : *tools) has_echo = has_echo || t.name == "echo";
  EXPECT_TRUE(has_echo);
  auto echoed = run(client->call_tool("echo", json(R"({"message":"hi"})")));
  ASSERT_TRUE(echoed.ok()) << echoed.error().display();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: hi");
  auto sum = run(client->call_tool("get-sum", json(R"({"a":2,"b":40})")));
  ASSERT_TRUE(sum.ok()) << sum.error().display();
  // Searches for the number alone, since the sentence around it is the server's own.
  EXPECT_NE((*sum)["content"][0]["text"].get<std::string>().find("42"), std::string::npos);
  auto resources = run(client->list_resources());
  ASSERT_TRUE(resources.ok()) << resources.error().display();
  EXPECT_FALSE(resources->empty());
  // The type is optional for a resource, so it is enough that at least one carries it, which shows
  // that the field is read.
  bool typed = false;
  for (const auto& r : *resources) typed = typed || r.mime_type.has_value();
  EXPECT_TRUE(typed);
  // Some of its prompt arguments carry no description.
  EXPECT_FALSE(run(client->list_prompts()).empty());
}

TEST(McpRealServers, EverythingServerOverStdio) {
  auto client = run(McpClient::spawn("node", {mcp_test::server_everything(), "stdio"}));
  ASSERT_TRUE(client.ok()) << client.error().display();
  exercise_everything_server(client.value());
}

TEST(McpRealServers, EverythingServerOverHttp) {
  // The port is chosen beforehand and handed to the server through PORT, so the test knows the
  // address without learning it from the server.
  const int port = mcp_test::free_port();
  mcp_test::Peer server({"env", "PORT=" + std::to_string(port), "node",
                         (mcp_test::fixtures() / "mcp_node_loopback.mjs").string(), mcp_test::server_everything(),
                         "streamableHttp"},
                        false);
  // Connecting before the server listens would be refused, and the handshake would fail for a
  // reason that has nothing to do with the client.
  ASSERT_TRUE(server.wait_listening(port));
  auto client = McpClient::connect_http(server.url("/mcp"));
  exercise_everything_server(client);
}

}  // namespace
