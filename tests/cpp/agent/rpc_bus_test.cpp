// Agents served and called over the bus, against the local chat-completions
// server: every method in one process and across two, the exact reply bytes
// as the eclipse-zenoh package reads them, the server's lifecycle, and an
// agent calling an agent of its own process on a runtime with two free workers.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>

#include "agent/bus/caller_tool.hpp"
#include "agent/bus/client.hpp"
#include "agent/bus/server.hpp"
#include "agent/tools/bash.hpp"
#include "agent_support.hpp"
#include "chat_replies.hpp"
#include "rpc_support.hpp"
#include "cpp/bus/support.hpp"
#include "fixtures/chat_server.hpp"

namespace {

using namespace std::chrono_literals;
using agent::agent::agentic::AgentSettings;
using agent::agent::agentic::create_agent;
using agent::bus::AgentCallableServer;
using agent::bus::AgentRpcClient;
using agent_test::chunk;
using agent_test::local_settings;
using agent_test::reply_json;
using agent_test::run;
using agent_test::Value;
using fixtures::ChatServer;
using fixtures::sse;
using react::llm::response::StreamToken;
using scripted::LogCapture;

fixtures::Script answer(const std::string& text) {
  // The agent removes the "Final Answer: " marker, so answer("hello") comes back to a caller as
  // "hello".
  return fixtures::reply(200, reply_json(Value{{"role", "assistant"}, {"content", "Final Answer: " + text}}.dump(), "stop"));
}

fixtures::Script tool_call(const std::string& id, const std::string& name, const Value& args) {
  // The arguments travel as JSON text inside the JSON reply, hence the dump().
  return fixtures::reply(200, agent_test::tool_call_reply(id, name, args.dump()));
}

// Each piece becomes an event of its own, so the pieces can be told apart as chunks. Without
// `finish` the closing events are left off, for streams that break off or go on without end.
std::vector<std::string> text_stream(const std::vector<std::string>& pieces, bool finish = true) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(sse(chunk(Value{{"content", p}}.dump())));
  if (finish) {
    out.push_back(sse(chunk("{}", R"(,"finish_reason":"stop")")));
    out.push_back("data: [DONE]\n\n");
  }
  return out;
}

fixtures::Script tool_call_stream(const std::string& id, const std::string& name, const Value& args) {
  // The whole call goes out in one delta, with the arguments as JSON text.
  Value call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return fixtures::stream({sse(chunk(Value{{"tool_calls", Value::array({call})}}.dump())),
                           sse(chunk("{}", R"(,"finish_reason":"tool_calls")")), "data: [DONE]\n\n"});
}

AgentSettings settings(const ChatServer& server, std::string model = "gpt-test") {
  return local_settings(server.base_url(), "served", std::move(model));
}

// Returns its arguments, or fails when asked to.
react::tool::registry::ToolResult echo(const Value& args) {
  // Only the presence of the key counts; its value is not read.
  if (args.contains("fail")) return core::Err{react::tool::error::ToolError::Failed("asked to fail")};
  return args;
}

// The agent holds one tool, echo, which lets a test read from a reply exactly what reached the
// tool.
std::shared_ptr<agent::agent::agentic::Agent> served_agent(const ChatServer& server, std::string model = "gpt-test",
                                                           std::optional<std::uint32_t> rate_limit = std::nullopt) {
  auto s = settings(server, std::move(model));
  // Assigned even when empty, so whatever the settings held before is replaced.
  s.rate_limit_capacity = rate_limit;
  auto a = std::make_shared<agent::agent::agentic::Agent>(create_agent(std::move(s)));
  Value schema = {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}};
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(a->try_add_tool(agent_test::function_tool("echo", echo, schema)).ok());
  return a;
}

// Lists tools until the served key answers (bounded).
void wait_served(const AgentRpcClient& client) {
  // 200 tries with 20 ms between them: at least four seconds of waiting, plus the time the queries
  // take.
  for (int i = 0; i < 200; ++i) {
    if (run(client.list_tools()).ok()) return;
    std::this_thread::sleep_for(20ms);
  }
  // Leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  FAIL() << "nobody serves " << client.endpoint();
}

// A served agent on session `a` and a client on session `b` of one process.
struct Rig {
  // Members are built in the order declared, and that order is needed: the agent takes its address
  // from `llm`, and the server takes the key, session and agent. Destruction runs the other way,
  // so the server goes before all of these.
  Rig() = default;
  // The served agent's model calls limited to `rate_limit` a minute.
  explicit Rig(std::uint32_t rate_limit) : agent(served_agent(llm, "gpt-test", rate_limit)) {}

  ChatServer llm;
  bus_test::SessionPair sessions;
  std::string key = bus_test::unique_key("agent");
  std::shared_ptr<agent::agent::agentic::Agent> agent = served_agent(llm);
  // Held by pointer so that a test can drop the server while the rest of the rig lives on.
  std::unique_ptr<AgentCallableServer> server = std::make_unique<AgentCallableServer>(key, sessions.a, agent);
  AgentRpcClient client{key, sessions.b};

  // Apart from the constructor, so that a test can change the agent or the server's limit before
  // anything is served.
  void start() {
    auto started = run(server->start());
    ASSERT_TRUE(started.ok()) << started.error().display();
    wait_served(client);
  }
};

TEST(AgentRpcBus, EveryMethodInOneProcess) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto& c = rig.client;

  auto tools = run(c.list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  // Compared as parsed JSON, so the order of the keys plays no part here; the Python test checks
  // the exact bytes.
  EXPECT_EQ(*tools, (Value{{"tools",
                            {{{"description", "tool echo"},
                              {"name", "echo"},
                              {"parameters", {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}}}}}}}));

  // echo gives back its arguments, so the result shows what came through the bus.
  EXPECT_EQ(*run(c.call("echo", Value{{"a", 1}})), (Value{{"a", 1}}));
  // No arguments reach the tool as {}.
  EXPECT_EQ(*run(c.invoke_rpc("tool/call", std::nullopt, "echo", std::nullopt)), Value::object());
  // The prefix stands twice: one is on every failed call here, the other belongs to the tool's own
  // error. An unknown tool has only the first.
  EXPECT_EQ(run(c.call("echo", Value{{"fail", true}})).error().display(),
            "Tool execution failed: Tool execution failed: asked to fail");
  EXPECT_EQ(run(c.call("nope", Value::object())).error().display(), "Tool execution failed: Tool not found: nope");
  EXPECT_EQ(run(c.invoke_rpc("LLM/run", "x", std::nullopt, std::nullopt)).error().display(),
            "Tool execution failed: unsupported method");

  rig.llm.always(answer("hello"));
  EXPECT_EQ(*run(c.llm_run("hi")), (Value{{"text", "hello"}}));
  // The task of a run arrives at the model as the last message.
  EXPECT_EQ(Value::parse(rig.llm.requests().back().body)["messages"].back()["content"], "hi");
  rig.llm.always(fixtures::reply(400, R"({"error":{"message":"bad"}})"));
  auto failed = run(c.llm_run("hi"));
  ASSERT_FALSE(failed.ok());
  // The agent's own error text, carried unchanged.
  EXPECT_EQ(failed.error().display().rfind("Tool execution failed: Session error: ReAct run error: LLM error: ", 0), 0u)
      << failed.error().display();

  // The collected reply holds the joined text and the single pieces, in the order they were
  // streamed.
  rig.llm.always(fixtures::stream(text_stream({"Hel", "lo"})));
  EXPECT_EQ(*run(c.stream_run("go")), (Value{{"text", "Hello"}, {"chunks", {"Hel", "lo"}}}));
}

TEST(AgentRpcBus, StreamedRunsCarryToolCallsAndErrors) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Atomic, since it is changed in the request handler and not by the test's own code.
  std::atomic<int> n{0};
  rig.llm.on_request([&](const fixtures::RecordedRequest&) {
    // Only the first model request gets the tool call. The second, made once the tool has run,
    // gets the closing text.
    return n++ == 0 ? tool_call_stream("c1", "echo", Value{{"a", 1}}) : fixtures::stream(text_stream({"Done."}));
  });
  auto collected = run(rig.client.stream_run("use echo"));
  ASSERT_TRUE(collected.ok()) << collected.error().display();
  // A tool call is listed among the chunks in a readable form but adds nothing to "text".
  EXPECT_EQ(*collected, (Value{{"text", "Done."}, {"chunks", {"[tool_call] name=echo id=c1 args={\"a\":1}", "Done."}}}));

  // Text, then the model's stream breaks off: a text event, then an error, no "done".
  rig.llm.always(fixtures::stream(text_stream({"a"}, false), 0, false));
  auto live = run(rig.client.stream_run_live("go"));
  // Opening the stream succeeds although the run fails later; the failure arrives as the last item
  // read.
  ASSERT_TRUE(live.ok());
  auto got = agent_test::read_tokens(*live);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "text a");
  EXPECT_EQ(got[1].rfind("error Session error: LLM error: ", 0), 0u) << got[1];
}

// A tool call carrying the run's task (its last user message), then, once the
// tool's result is in, an answer naming it; streamed when the request asks for
// a stream.
fixtures::Script echo_the_task(const fixtures::RecordedRequest& r) {
  const Value body = Value::parse(r.body);
  const Value& messages = body["messages"];
  // A body without the field counts as a plain request.
  const bool stream = body.value("stream", false);
  if (messages.back()["role"] == "tool") {
    // The tool message carries echo's result as JSON text, so it needs a parse of its own before
    // "q" can be read.
    const std::string found = Value::parse(messages.back()["content"].get<std::string>())["q"].get<std::string>();
    return stream ? fixtures::stream(text_stream({"found " + found})) : answer("found " + found);
  }
  // Each user message overwrites the one before, so the last one wins: the run's own task, not the
  // text already in the served session.
  std::string task;
  for (const auto& m : messages) {
    if (m["role"] == "user") task = m["content"].get<std::string>();
  }
  return stream ? tool_call_stream("c1", "echo", Value{{"q", task}}) : tool_call("c1", "echo", Value{{"q", task}});
}

TEST(AgentRpcBus, ServedRunsStartFromTheServedSessionAndKeepNothing) {
  // A limit far above the 80 model calls made below, so the rate limit does not hold up the test.
  Rig rig(1'000'000);
  // Pushed before serving starts, so that each run has to begin with this message.
  rig.agent->session_mut()->push(react::llm::types::LlmMessage::user("said before serving"));
  rig.llm.on_request(echo_the_task);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Two callers, on two sessions, taking turns; plain and streamed runs.
  AgentRpcClient other{rig.key, rig.sessions.a};
  // The second client uses the same session as the server, so one caller is on each side.
  const AgentRpcClient* callers[] = {&rig.client, &other};
  for (int i = 0; i < 20; ++i) {
    for (int c = 0; c < 2; ++c) {
      const std::string task = "caller" + std::to_string(c) + " task" + std::to_string(i);
      // Even rounds run plain and odd ones streamed, so both kinds follow each other on the same
      // agent.
      if (i % 2 == 0) {
        auto done = run(callers[c]->llm_run(task));
        ASSERT_TRUE(done.ok()) << done.error().display();
        EXPECT_EQ(*done, (Value{{"text", "found " + task}}));
      } else {
        auto done = run(callers[c]->stream_run(task));
        ASSERT_TRUE(done.ok()) << done.error().display();
        EXPECT_EQ((*done)["text"], "found " + task);
      }
    }
  }

  auto requests = rig.llm.requests();
  // 20 rounds for 2 callers, with 2 model calls a run: one that asks for the tool and one that
  // answers.
  ASSERT_EQ(requests.size(), 80u);
  std::map<std::string, std::set<std::size_t>> sizes;  // by the role of the last message
  for (const auto& r : requests) {
    const Value messages = Value::parse(r.body)["messages"];
    std::vector<std::string> users;
    for (const auto& m : messages) {
      if (m["role"] == "user") users.push_back(m["content"].get<std::string>());
    }
    // The served message and the run's own task. A run that left anything behind would add a
    // third.
    ASSERT_EQ(users.size(), 2u) << messages.dump();
    EXPECT_EQ(users[0], "said before serving");
    // The task names its caller, so finding the other name anywhere in the messages would mean
    // that runs share history.
    const std::string other_caller = users[1].starts_with("caller0") ? "caller1" : "caller0";
    EXPECT_EQ(messages.dump().find(other_caller), std::string::npos) << messages.dump();
    // The last role is "user" in the first step of a run and "tool" in the second, so each step is
    // compared with its own kind.
    sizes[messages.back()["role"].get<std::string>()].insert(messages.size());
  }
  // The last run sent as many messages as the first, at each step.
  EXPECT_EQ(sizes.size(), 2u);
  // One size for each role means that the history did not grow over the 40 runs.
  for (const auto& [role, seen] : sizes) EXPECT_EQ(seen.size(), 1u) << role;
  // The agent's own session still holds just the message pushed before serving.
  EXPECT_EQ(rig.agent->session()->messages().size(), 1u);
}

TEST(AgentRpcBus, StoppedRunSendsTheStoppedEvent) {
  // Only a model client can stop a stream: a scripted one stands in here.
  auto [agent, state] = agent_test::scripted_agent();
  // "late" stands after the stop, so it shows up in the replies if the run reads on.
  state->push_stream({std::nullopt,
                      {scripted::token(StreamToken::text("a")), scripted::token(StreamToken::stopped()),
                       scripted::token(StreamToken::text("late"))}});
  bus_test::SessionPair sessions;
  auto key = bus_test::unique_key("stopped");
  // The agent is moved into the server's shared pointer; `agent` must not be used after this.
  AgentCallableServer server(key, sessions.a, std::make_shared<agent::agent::agentic::Agent>(std::move(agent)));
  ASSERT_TRUE(run(server.start()).ok());
  // Asks over the bus directly instead of through the client, to see each reply as it was sent. It
  // repeats only while nobody replies, since the script holds a single stream.
  auto q = [&] {
    for (int i = 0; i < 200; ++i) {
      auto replies = run(bus::query::Query(key, sessions.b)
                             .query_internal_bytes(bus_test::encoded(R"({"method":"stream/run","task":"t"})"), bus::query::QueryTimeout::from(5000ms)));
      if (replies.ok() && !replies->empty()) return std::move(replies).value();
      std::this_thread::sleep_for(20ms);
    }
    // After 200 vain tries the list is empty, and the comparison below reports it.
    return std::vector<bus::codec::Bytes>{};
  }();
  std::vector<std::string> texts;
  for (const auto& p : q) texts.push_back(bus::codec::Codec::decode(p).value());
  // The stopped event repeats the text so far, "a", and is the last reply: no "done" follows it.
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"ok":true,"result":{"event":{"text":"a","type":"text"}},"error":null})",
                                             R"({"ok":true,"result":{"event":{"text":"a","type":"stopped"}},"error":null})"}));
}

TEST(AgentRpcBus, ServerLifecycle) {
  // The capture begins before the server starts, because the warning checked below is written
  // while it starts.
  auto& log = LogCapture::instance();
  LogCapture::Scope capture(log);
  Rig rig;
  ASSERT_TRUE(rig.agent->try_add_tool(std::make_shared<agent::tools::bash::BashTool>("shell", std::nullopt)).ok());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  auto warned = log.of("agent::bus");
  // Two tools are held but one warning is written: echo gives no cause for it.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  EXPECT_EQ(warned[0].message, "agent served on bus key '" + rig.key +
                                   "' holds shell tool 'shell': anyone on the bus can ask it to run a command");

  // A second start is refused with an error and must leave the running listener alone, which the
  // next call shows.
  auto again = run(rig.server->start());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Bus error: server already started");
  EXPECT_TRUE(run(rig.client.list_tools()).ok());  // the first listener still serves

  // A request that cannot be read gets no reply, and one warn line.
  log.clear();
  auto replies = run(bus::query::Query(rig.key, rig.sessions.b).query_internal_bytes(bus_test::encoded("{}"),
                                                                                       bus::query::QueryTimeout::from(3000ms)));
  ASSERT_TRUE(replies.ok());
  // The query itself succeeds; the failure shows only as an empty list of replies.
  EXPECT_TRUE(replies->empty());
  // The reply side can end before the log line is written, so the test waits for it.
  ASSERT_TRUE(agent_test::wait_until([&] { return !log.of("agent::bus").empty(); }));
  EXPECT_EQ(log.of("agent::bus")[0].message,
            "agent RPC query handling failed: Query error: invalid request JSON: missing field `method` at line 1 column 2");

  // A query in progress when the server goes still gets its answer; later ones get none.
  rig.llm.always([] {
    auto s = answer("slow");
    // Half a second of delay in front of the answer keeps the query in progress while the server
    // is dropped.
    s.insert(s.begin(), fixtures::Step{fixtures::Step::Kind::Sleep, {}, 500});
    return s;
  }());
  // Runs beside the test, which has to go on and drop the server in the meantime.
  auto pending = core::rt::spawn(agent_test::as_optional(rig.client.llm_run("slow please")));
  // Once the model has a request, the query has surely reached the agent. Dropping the server
  // earlier could leave the query without an answer.
  ASSERT_TRUE(fixtures::ChatServer::eventually([&] { return rig.llm.request_count() > 0; }));
  rig.server.reset();
  auto slow = run(pending.join());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow.value().has_value());
  // Two layers to open: the optional added for the spawned task, then the call's own result.
  EXPECT_EQ(**slow.value(), (Value{{"text", "slow"}}));
  // Other sessions may learn of the withdrawal a little later, so a few calls may still be
  // answered. The loop allows for that, up to 100 tries.
  bool silent = false;
  for (int i = 0; i < 100 && !silent; ++i) {
    silent = !run(rig.client.list_tools()).ok();
    if (!silent) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(silent);
  EXPECT_EQ(run(rig.client.list_tools()).error().display(),
            std::string("Tool execution failed: Query error: ") + bus::query::kNoReplies);
}

// The layer takes replies to a querier that has gone without a word, so a
// run nobody reads any more ends at its limit: tokens keep coming, and only
// the limit stops the model call.
TEST(AgentRpcBus, RunWhoseQuerierHasGoneEndsAtItsLimit) {
  Rig rig;
  // Set before the start, so it holds for the run made below.
  rig.server->set_stream_limit(800ms);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Sends "first" once and then "more" again and again, so the model's side never ends the run
  // itself.
  rig.llm.always(fixtures::endless_stream(text_stream({"first"}, false), text_stream({"more"}, false)[0]));
  {
    // The scope ends the client's stream after one token, while the model is still sending.
    auto live = run(rig.client.stream_run_live("go"));
    ASSERT_TRUE(live.ok());
    auto first = run(live->next());
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(first->value(), StreamToken::text("first"));
  }  // the client goes away mid-stream
  // Counts model connections that were closed from the other side. The 20 seconds are only an
  // upper bound, far above the limit of 800 ms.
  EXPECT_TRUE(fixtures::ChatServer::eventually([&] { return rig.llm.clients_gone() == 1; }, 20s));
}

TEST(AgentRpcBus, RunCutAtTheLimitEndsWithAnErrorReply) {
  Rig rig;
  rig.server->set_stream_limit(800ms);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // The model never finishes this stream, so only the limit of 800 ms can end the run.
  rig.llm.always(fixtures::endless_stream(text_stream({"first"}, false)));
  // A querier that waits longer than the run may last hears that it was cut.
  auto replies = run(bus::query::Query(rig.key, rig.sessions.b)
                         .query_internal_bytes(bus_test::encoded(R"({"method":"stream/run","task":"go"})"),
                                               bus::query::QueryTimeout::from(10000ms)));
  // The cut does not fail the query: the error is the content of the last reply, after the text
  // that had already been sent.
  ASSERT_TRUE(replies.ok()) << replies.error().display();
  std::vector<std::string> texts;
  for (const auto& p : *replies) texts.push_back(bus::codec::Codec::decode(p).value());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"ok":true,"result":{"event":{"text":"first","type":"text"}},"error":null})",
                                             R"({"ok":false,"result":null,"error":"Operation timed out"})"}));
}

// ---- a peer that did not write our code ------------------------------------------------------

TEST(AgentRpcBus, PythonPeerReadsTheExactReplyBytes) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // The peer joins through the rig's port and knows the server only by its key and the bytes it
  // sends.
  bus_test::PythonPeer peer{bus_test::loopback_config(std::nullopt, {rig.sessions.port})};
  auto get = [&](std::optional<std::string> request) {
    // Without a request the field is null and the query goes out with no payload at all.
    nlohmann::json payload = request ? nlohmann::json(bus_test::hex(bus_test::encoded(*request))) : nlohmann::json();
    peer.send({{"op", "get"}, {"key", rig.key}, {"hex", payload}});
    std::vector<nlohmann::json> replies;
    for (;;) {
      auto ev = peer.next(20s);
      // Ends on the closing event, on an error, or when 20 seconds pass in silence; the size
      // checks after each call catch a short list.
      if (!ev || (*ev)["ev"] == "end" || (*ev)["ev"] == "error") break;
      replies.push_back(*ev);
    }
    return replies;
  };

  auto list = get(R"({"method":"tool/list","task":null,"tool_name":null,"args":null})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["ok"].get<bool>());
  EXPECT_EQ(list[0]["key"], rig.key);
  // Bytes are compared, so the key order counts: ok, result, error outside, and sorted names
  // inside the result.
  EXPECT_EQ(list[0]["hex"], bus_test::hex(bus_test::encoded(
                                R"({"ok":true,"result":{"tools":[{"description":"tool echo","name":"echo",)"
                                R"("parameters":{"properties":{"a":{"type":"integer"}},"type":"object"}}]},"error":null})")));

  rig.llm.always(fixtures::stream(text_stream({"Hel", "lo"})));
  // The request may also be an array, with method, task, tool name and arguments by position, and
  // the method spelled with an underscore.
  auto streamed = get(R"(["stream_run","go",null,null])");
  // One reply for each event, and a last one that carries the whole text, "Hello".
  std::vector<std::string> want = {R"({"ok":true,"result":{"event":{"text":"Hel","type":"text"}},"error":null})",
                                   R"({"ok":true,"result":{"event":{"text":"lo","type":"text"}},"error":null})",
                                   R"({"ok":true,"result":{"event":{"text":"Hello","type":"done"}},"error":null})"};
  ASSERT_EQ(streamed.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(streamed[i]["hex"], bus_test::hex(bus_test::encoded(want[i])));

  auto bare = get(std::nullopt);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare[0]["ok"].get<bool>());
  // This error is the bare text as raw bytes, not the usual reply object; the expected value is
  // therefore not passed through encoded().
  EXPECT_EQ(bare[0]["hex"], bus_test::hex(std::string_view("No payload in query")));
}

// ---- two processes ------------------------------------------------------------------------------

TEST(AgentRpcBus, TwoProcesses) {
  ChatServer llm;
  int port = bus_test::free_port();
  auto key = bus_test::unique_key("remote");
  // `in` feeds the helper's standard input and `out` carries its standard output back.
  int in[2], out[2];
  // Close-on-exec keeps the spare pipe ends out of the helper. If it held a copy of in[1], its
  // input would never end and it would not stop.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates at 0 and 1 do not inherit close-on-exec, so these two ends survive into the
  // helper.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The strings must outlive the spawn, since `env` holds only pointers into them.
  std::vector<std::string> env_s = {"TVKO_RPC_HELPER_PORT=" + std::to_string(port), "TVKO_RPC_HELPER_KEY=" + key,
                                    "TVKO_RPC_HELPER_LLM=" + llm.base_url()};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  // Starts this same test binary again; the flag sends it to serve_agent_until_stdin_closes().
  std::string exe = "/proc/self/exe", flag = agent_test::kServeAgentFlag;
  std::vector<char*> argv{exe.data(), flag.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // A guard instead of code at the end, because a failed ASSERT returns early and would leave the
  // helper running.
  struct Reap {
    pid_t pid;
    int to, from;
    ~Reap() {
      ::close(to);  // the helper ends when its input closes
      // Gives the helper about five seconds, 250 waits of 20 ms, to end by itself. After that it
      // is killed and waited for, so no process is left behind.
      for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          ::close(from);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(from);
    }
  } reap{pid, in[1], out[0]};

  std::string seen;
  auto until = std::chrono::steady_clock::now() + 30s;
  // Output is gathered before searching, as the marker may be split over two reads.
  while (seen.find("rpc-helper-ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{reap.from, POLLIN, 0};
    // The short timeout lets the loop look at its deadline even when the helper prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    auto n = ::read(reap.from, buf, sizeof buf);
    // The helper has closed its output or the read failed; the assertion below then shows what was
    // printed.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(seen.find("rpc-helper-ready"), std::string::npos) << seen;

  auto session = bus_test::open_loopback(std::nullopt, {port});
  AgentRpcClient client(key, session);
  // The helper is ready on its own side, but this session may still need a moment to find it.
  ASSERT_NO_FATAL_FAILURE(wait_served(client));
  EXPECT_EQ((*run(client.list_tools()))["tools"][0]["name"], "echo");
  EXPECT_EQ(*run(client.call("echo", Value{{"x", "y"}})), (Value{{"x", "y"}}));
  // The model server lives in this process, so the test scripts the answers the helper's agent
  // gives.
  llm.always(answer("from afar"));
  EXPECT_EQ(*run(client.llm_run("hi")), (Value{{"text", "from afar"}}));
  llm.always(fixtures::stream(text_stream({"a", "b"})));
  EXPECT_EQ(*run(client.stream_run("go")), (Value{{"text", "ab"}, {"chunks", {"a", "b"}}}));
}

// ---- an agent calling an agent of its own process -----------------------------------------------

// Keeps all but `free` runtime workers busy until destroyed.
class OccupyWorkers {
 public:
  explicit OccupyWorkers(std::size_t free) {
    // With 8 workers and 2 to stay free, 6 are parked. With no more workers than `free`, none are,
    // and the difference cannot wrap below zero.
    std::size_t n = core::rt::worker_count() > free ? core::rt::worker_count() - free : 0;
    parked_ = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      // Each task owns its share of the latch and the flag, because it may still be running after
      // this object is gone.
      boost::asio::post(core::rt::io(), [parked = parked_, release = release_] {
        parked->count_down();
        while (!release->load()) std::this_thread::sleep_for(1ms);
      });
    }
    // Returns only when all n tasks are running, so the number of free workers is already down
    // when the test goes on.
    parked_->wait();
  }
  // Sets the flag without waiting; the parked workers notice it within about a millisecond.
  ~OccupyWorkers() { release_->store(true); }

 private:
  std::shared_ptr<std::latch> parked_;
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
};

TEST(AgentRpcBus, AgentCallsAgentOfItsOwnProcessOnTwoWorkers) {
  ChatServer llm;
  bus_test::SessionPair sessions;
  auto key = bus_test::unique_key("inner");
  // The inner agent answers from its model; the outer one asks it through its remote tool.
  llm.on_request([](const fixtures::RecordedRequest& req) {
    auto body = Value::parse(req.body);
    // Both agents use one model server, and the model name in the request tells which of them is
    // asking.
    if (body["model"] == "gpt-inner") return answer("inner says hi");
    bool tool_answered = body["messages"].back()["role"] == "tool";
    // The outer agent first asks for the tool called "inner". Once a tool result is the last
    // message, it gives its answer.
    return tool_answered ? answer("outer done") : tool_call("c1", "inner", Value{{"task", "say hi"}});
  });
  AgentCallableServer server(key, sessions.a, served_agent(llm, "gpt-inner"));
  ASSERT_TRUE(run(server.start()).ok());
  ASSERT_NO_FATAL_FAILURE(wait_served(AgentRpcClient(key, sessions.b)));

  agent::agent::agentic::Agent outer = create_agent(settings(llm, "gpt-outer"));
  // To the outer agent the inner one is an ordinary tool; calling it sends a query over the bus
  // and waits for the reply.
  ASSERT_TRUE(outer.add_remote_agent_tool("inner", key, sessions.b).ok());

  // Comes after the set-up, so only the nested run has to manage with two workers.
  OccupyWorkers busy(2);
  auto done = core::rt::spawn(agent_test::as_optional(outer.react(react::llm::types::Content("go"))));
  // The limit turns a deadlock into a failed check instead of a test that hangs.
  auto finished = run(core::rt::timeout(20s, done.join()));
  ASSERT_TRUE(finished.has_value()) << "the two agents deadlocked";
  ASSERT_TRUE(finished->ok());
  // Under the time limit and the task result lies the optional that as_optional() added.
  auto& answer_text = *finished->value();
  ASSERT_TRUE(answer_text.ok()) << answer_text.error().display();
  EXPECT_EQ(*answer_text, "outer done");
  auto reqs = llm.requests();
  // The outer agent's tool call, the inner agent's answer and the outer agent's answer, in that
  // order. The last request must therefore hold the inner text as a tool result.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].body.find("inner says hi"), std::string::npos);
}

}  // namespace

namespace agent_test {

// The server process of TwoProcesses (see main.cpp): serves an agent until
// its standard input closes.
int serve_agent_until_stdin_closes() {
  const char* port = std::getenv("TVKO_RPC_HELPER_PORT");
  const char* key = std::getenv("TVKO_RPC_HELPER_KEY");
  const char* llm = std::getenv("TVKO_RPC_HELPER_LLM");
  // Missing settings end with code 2, failures further on with 1, and a normal end with 0.
  if (port == nullptr || key == nullptr || llm == nullptr) {
    std::fprintf(stderr, "serve helper: TVKO_RPC_HELPER_PORT, _KEY and _LLM must be set\n");
    return 2;
  }
  auto agent = std::make_shared<agent::agent::agentic::Agent>(create_agent(local_settings(llm, "remote")));
  if (!agent->try_add_tool(agent_test::function_tool("echo", echo)).ok()) return 1;
  auto session = bus_test::open_loopback(std::stoi(port));
  AgentCallableServer server(key, session, agent);
  auto started = run(server.start());
  if (!started.ok()) {
    std::fprintf(stderr, "serve helper: %s\n", started.error().display().c_str());
    return 1;
  }
  // Printed only after the start succeeded; TwoProcesses waits for this exact text before it
  // connects.
  std::printf("rpc-helper-ready\n");
  // Standard output is a pipe here and so is buffered in full; without the flush the parent would
  // not see the line.
  std::fflush(stdout);
  char buf[64];
  // What is read is thrown away. The loop waits for the end of input, which comes when the parent
  // closes its end of the pipe or dies.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace agent_test
