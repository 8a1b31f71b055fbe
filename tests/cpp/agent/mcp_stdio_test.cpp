// The client over a child process, against a scripted fake server: wire
// format, the wait for the response, server failures and the process's life.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "agent/mcp/client.hpp"
#include "core/async_mutex.hpp"
#include "mcp_support.hpp"

namespace {

using agent::mcp::client::ConnectionState;
using agent::mcp::client::McpClient;
using core::json::Value;
using mcp_test::run;

using mcp_test::json;

using mcp_test::Fake;
using mcp_test::reply;

// Drives the MCP client against child processes and checks three things: the values or exact error
// texts that come back, the lines the server saw, and what becomes of the process. In most tests
// `Fake` writes a script of replies by method, spawns the client over it and later hands back the
// recorded lines; `run` blocks until a client operation has finished. Scripted lines carry `{id}`
// where the id of the pending request belongs, and actions such as `!sleep` or `!exit` shape the
// server's behaviour. A few tests leave the fake out and start `sh` or `sleep`, some of them on
// `StdioTransport` directly, to control the pipes byte by byte. Destroying the client ends the
// server, so a test must keep it alive until its last exchange.
TEST(McpStdio, WritesTheWireFormat) {
  Fake fake(Value{{"initialize", {reply(R"({"capabilities":{"tools":{}}})")}}});
  auto client = fake.spawn();
  auto caps = run(client->initialize());
  ASSERT_TRUE(caps.ok()) << caps.error().display();
  // A capability announced without options stays an empty object, which differs from one the
  // server left out: that one reads as null.
  EXPECT_EQ(caps->tools, Value::object());
  EXPECT_TRUE(caps->prompts.is_null());
  ASSERT_TRUE(run(client->list_tools()).ok());

  // The client itself refuses a second handshake. Nothing reaches the server, as the four recorded
  // lines below show, and the session goes on working.
  auto again = run(client->initialize());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Initialization failed: Already initialized");
  ASSERT_TRUE(run(client->list_tools()).ok());

  // No minimum count is passed, since the last request has already drawn its reply. The lines are
  // the handshake, its notification and the two listings.
  auto lines = fake.recorded();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"roots":{"listChanged":true}},)"
            R"("clientInfo":{"name":"velkora-agent","version":"1.0.0"},"protocolVersion":"2025-03-26"}})");
  // No "params": null on the notification.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The notification took no number, so the ids go from 1 straight to 2.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // The refused second handshake drew no id.
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");

  // A second client counts from 1 again.
  Fake other;
  auto second = other.spawn();
  // `nullopt` as parameters leaves the `params` key out of the line altogether.
  ASSERT_TRUE(run(second->call("ping", std::nullopt)).ok());
  EXPECT_EQ(other.recorded().at(0), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}

// Only a line whose id is the same integer ends the wait. With the pending id 1, the log text, the
// blank lines, `"1"` as a string, `1.0`, 999 and the truncated object are all passed over. The
// tool name tells which reply was taken, and the carriage return after the right one does no harm.
TEST(McpStdio, WaitsForTheMatchingResponse) {
  Fake fake(Value{
      {"tools/list",
       {"2024-01-01 INFO server log line", "", "\r",
        R"({"jsonrpc":"2.0","id":"{id}","result":{"tools":[{"name":"string-id"}]}})",
        R"({"jsonrpc":"2.0","id":{id}.0,"result":{"tools":[{"name":"fraction-id"}]}})",
        R"({"jsonrpc":"2.0","id":999,"result":{"tools":[{"name":"other-id"}]}})", R"({"jsonrpc":"2.0","id":{id)",
        reply(R"({"tools":[{"name":"right","description":"d"}]})") + "\r"}},
      {"tools/call",
       {R"({"jsonrpc":"2.0","id":{id},"method":"sampling/createMessage","params":{}})",
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":{id}}})", reply(R"({"content":[]})")}},
  });
  auto client = fake.spawn();
  auto tools = run(client->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().display();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "right");
  EXPECT_EQ((*tools)[0].description, "d");

  // A request of the server that carries the pending id is answered, not
  // taken as the response; nor is a notification.
  auto called = run(client->call_tool("x", Value::object()));
  ASSERT_TRUE(called.ok()) << called.error().display();
  EXPECT_EQ(*called, json(R"({"content":[]})"));
  // The client's answer to the server's own request draws no reply that the test could wait for,
  // so this waits until the third line has been recorded.
  auto lines = fake.recorded(3);
  ASSERT_EQ(lines.size(), 3u);
  // Both sides number their requests independently, so the server's request may carry the pending
  // id 2. It is its `method` key that sets it apart from a response.
  EXPECT_EQ(json(lines[2]), json(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"));
}

// Each limit is tried on both sides of its edge. 9999 unrelated lines still leave room for the
// reply, while the 10000th ends the call. A line of 16777216 bytes (16 * 1024 * 1024) is accepted
// and one byte more is refused.
TEST(McpStdio, LimitsLinesAndTheirSize) {
  struct Case {
    std::vector<std::string> actions;
    std::string error;  // empty: success
  } cases[] = {
      {{"!noise 9999", reply("{}")}, ""},
      {{"!noise 10000", reply("{}")},
       "Protocol error: Exceeded 10000 non-response lines waiting for request id=1 method=tools/list"},
      {{"!huge 16777216"}, ""},
      {{"!huge 16777217"}, "Transport error: IO error: Line too large: 16777217 bytes (max 16MB)"},
      {{"!invalid-utf8"}, "Transport error: IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A fresh server and client for each case start the ids at 1 again, which is why the expected
    // error text can name id=1.
    Fake fake(Value{{"tools/list", c.actions}});
    auto client = fake.spawn();
    auto r = run(client->call("tools/list", std::nullopt));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.actions[0] << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.actions[0];
      EXPECT_EQ(r.error().display(), c.error);
    }
    // The client stays usable.
    auto next = run(client->call("ping", std::nullopt));
    // After the 10000 noise lines the reply to the failed call is still unread in the pipe. The
    // ping has to skip it, as its id is not the one now pending.
    EXPECT_TRUE(next.ok()) << c.actions[0] << ": " << next.error().display();
  }
}

// A line that carries the pending id but cannot be decoded must fail the call, because no other
// response to that id will come. The same damage under id 999 concerns nobody and is skipped.
TEST(McpStdio, FailsACallWhoseResponseCannotBeRead) {
  // 200 nested arrays are well-formed JSON, but deeper than the parser agrees to go.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::vector<std::string> actions;
    std::string error;  // empty: success
  } cases[] = {
      {{R"({"jsonrpc":"2.0","id":{id},"result":)" + deep + "}"}, "JSON error: recursion limit exceeded"},
      {{R"({"jsonrpc":"2.0","id":{id},"error":{"code":1.5,"message":"m"}})"}, "JSON error: invalid type: "},
      // Unreadable lines for other ids are passed over.
      {{R"({"jsonrpc":"2.0","id":999,"result":)" + deep + "}", reply("{}")}, ""},
  };
  for (const auto& c : cases) {
    Fake fake(Value{{"tools/list", c.actions}});
    auto client = fake.spawn();
    // A client that passed over the unreadable line would wait for good; the timeout turns that
    // hang into a test failure.
    auto timed = run(core::rt::timeout(std::chrono::seconds(10), mcp_test::as_optional(client->call("tools/list", std::nullopt))));
    ASSERT_TRUE(timed.has_value()) << c.actions[0] << ": still waiting";
    // The first star takes the value out of the timeout's result, the second out of the wrapper
    // that `as_optional` puts around the call's own result.
    const auto& r = **timed;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      // `rfind(text, 0) == 0` asks whether the message starts with `text`. The exact column is
      // left open; that a position is given at all is checked on the next line.
      EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
      EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << r.error().display();
    }
    EXPECT_TRUE(run(client->call("ping", std::nullopt)).ok());
  }
}

TEST(McpStdio, WritesEveryRequestLineWhole) {
  // The server stops reading for a while; a large request is cancelled half
  // written. The next request must not be glued to its rest.
  Fake fake(Value{{"slow", {"!sleep 1.5", reply("{}")}}});
  auto client = fake.spawn();
  // The server has taken this request and now sleeps for 1.5 s, so from here on nobody empties the
  // pipe.
  auto slow = run(core::rt::timeout(std::chrono::milliseconds(100), mcp_test::as_optional(client->call("slow", std::nullopt))));
  EXPECT_FALSE(slow.has_value());
  // 4 MiB is far more than a pipe holds, so the write stalls partway. The two timeouts add up to
  // 400 ms, well inside the server's sleep, and the cancellation therefore lands in the middle of
  // the line.
  Value big{{"pad", std::string(4 * 1024 * 1024, 'p')}};
  auto cut = run(core::rt::timeout(std::chrono::milliseconds(300), mcp_test::as_optional(client->call("big", big))));
  EXPECT_FALSE(cut.has_value());
  // Before this request can go out, the rest of the cut line has to be written, and that must wait
  // until the server reads again. The limit of 20 s leaves ample time for it.
  auto next = run(core::rt::timeout(std::chrono::seconds(20), mcp_test::as_optional(client->call("ping", std::nullopt))));
  ASSERT_TRUE(next.has_value()) << "the next call hung";
  ASSERT_TRUE((*next)->ok()) << (*next)->error().display();
  auto lines = fake.recorded(3);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(core::json::parse(l).ok()) << l.substr(0, 80);
  auto cut_line = core::json::parse(lines[1]);
  ASSERT_TRUE(cut_line.ok());
  // Being cancelled does not take back a request already begun: the server receives it complete,
  // with its padding unharmed.
  EXPECT_EQ(cut_line.value()["params"], big);
}

TEST(McpStdio, RefusesAnEndlessLineWithoutHoldingIt) {
  // 20 MiB without a line end: the read fails once the limit is passed
  // instead of buffering the whole stream.
  Fake fake(Value{{"tools/list", {"!bytes 20971520"}}});
  auto client = fake.spawn();
  auto r = run(client->call("tools/list", std::nullopt));
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().display();
  // The message also gives a byte count, which is not pinned here because it depends on how much
  // had been read when the limit was passed. The server sends 20971520 bytes, against a limit of
  // 16777216.
  EXPECT_EQ(text.rfind("Transport error: IO error: Line too large: ", 0), 0u) << text;
  EXPECT_NE(text.find("(max 16MB)"), std::string::npos);
}

TEST(McpStdio, FailsPendingCallsWhenTheServerDies) {
  Fake fake(Value{{"tools/call", {"!exit 3"}}});
  auto client = fake.spawn();
  auto r = run(client->call_tool("x", Value::object()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Transport error: IO error: server process exited with status 3");
  // Once the server is gone (reaped, not left a zombie), later calls name its
  // end, not the closed pipe (and raise no SIGPIPE here); so does the health
  // report.
  const std::string proc = "/proc/" + std::to_string(fake.pid());
  // A zombie keeps its /proc entry until its parent waits for it, so only a missing entry proves
  // the reaping; `process_gone` would accept a zombie too. The loop allows 600 * 50 ms = 30 s.
  for (int i = 0; i < 600 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(std::filesystem::exists(proc)) << "left a zombie";
  // Two rounds show that the exit status is remembered and not used up by the first call that
  // reports it.
  for (int i = 0; i < 2; ++i) {
    auto later = run(client->call_tool("x", Value::object()));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().display(), "Transport error: IO error: server process exited with status 3");
  }
  // The state turns to failed although this client never made a handshake: a transport error in an
  // ordinary call is enough.
  EXPECT_EQ(client->state(), ConnectionState::Failed("Transport error: IO error: server process exited with status 3"));
}

TEST(McpStdio, BoundsTheAnswersTheServerDoesNotRead) {
  // A server that never reads: answers queue up to the bound, and past it
  // they are dropped rather than held (or waited for).
  using agent::mcp::transport::kMaxUnwrittenBytes;
  auto started = agent::mcp::transport::StdioTransport::start("sleep", {"30"});
  ASSERT_TRUE(started.ok());
  auto t = std::move(started).value();
  // One byte short of 1 MiB, so that an answer together with its line end takes exactly 1 MiB of
  // the bound.
  const std::string answer(1024 * 1024 - 1, 'a');
  std::size_t taken = 0;
  while (t->answer(answer)) {
    ++taken;
    // Ends the loop with a failure if the bound is not applied; otherwise answers would pile up in
    // memory without end.
    ASSERT_LE(taken, kMaxUnwrittenBytes / answer.size() + 1);
  }
  // The lower limit keeps a transport from passing by refusing too early: all but at most one of
  // the answers that fit the bound must have been taken.
  EXPECT_GE(taken, kMaxUnwrittenBytes / (answer.size() + 1) - 1);
  EXPECT_LE(t->unwritten(), kMaxUnwrittenBytes);
  // The reader is still asleep, so no room has appeared and the refusal repeats.
  EXPECT_FALSE(t->answer(answer));
}

// The parent process id of `pid` (0 when it cannot be read).
pid_t parent_of(pid_t pid) {
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the fields are counted from the last one. In `42 (a) b) S 7 1`, skipping `) ` leaves `S 7 1`:
  // state S, parent 7. An unreadable process gives 0.
  const std::string line = mcp_test::stat_of(pid);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Waits until `server` is no longer the child of a child of ours (its
// launcher has exited and it was handed on).
bool launcher_gone(pid_t server) {
  // While the launcher lives, the server's grandparent is this test process. Once it exits, the
  // kernel gives the server another parent and the comparison fails. The wait is bounded to 250 *
  // 20 ms = 5 s.
  for (int i = 0; i < 250; ++i) {
    if (parent_of(parent_of(server)) != ::getpid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(McpStdio, TheSessionLastsAsLongAsTheServersOutput) {
  // Launchers that start the server and exit at once: the server still holds
  // the pipes and answers. Dropping the client takes the server down too.
  struct Case {
    std::string command;
    std::vector<std::string> prefix;
  } cases[] = {
      // Same process group; a background job reads /dev/null unless told otherwise.
      {"sh", {"-c", "exec 3<&0; python3 \"$0\" \"$1\" <&3 3<&- &"}},
      {"setsid", {"python3"}},  // a session of its own: ends when its input closes
  };
  for (const auto& c : cases) {
    Fake fake(Value{{"tools/call", {reply(R"({"content":[]})")}}});
    std::vector<std::string> args = c.prefix;
    // The fake's two paths go last. `sh -c` sees them as `$0` and `$1` of its script text, while
    // `setsid` passes them on to python3.
    for (auto& a : fake.argv()) args.push_back(a);
    auto client = fake.spawn_as(c.command, args);
    // The client's direct child is the launcher, so the server's own id has to come from the file
    // the fake writes.
    const pid_t server = fake.pid();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(launcher_gone(server)) << c.command;
    for (int i = 0; i < 3; ++i) {
      auto r = run(client->call_tool("x", Value::object()));
      ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().display();
    }
    client.reset();
    // The orphaned server is not the client's child and cannot be reaped by it. Hence this polls
    // for up to 5 s and accepts a zombie, unlike the test below, which expects the entry to be
    // gone at once.
    EXPECT_TRUE(mcp_test::wait_gone(server)) << c.command;
  }
}

TEST(McpStdio, DroppingTheClientKillsAndReapsTheServer) {
  Fake fake;
  auto client = fake.spawn();
  pid_t pid = fake.pid();
  ASSERT_GT(pid, 0);
  // Proves that the process was running before the reset; without this, its absence afterwards
  // would mean nothing.
  EXPECT_FALSE(mcp_test::process_gone(pid));
  client.reset();
  // Reaped at once: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(McpStdio, ReportsProcessStartFailures) {
  agent_test::TempDir dir;
  const std::string not_executable = dir.write("data.txt", "plain text").string();
  // With no execute bit set for anyone, the kernel refuses to run the file even for root.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"tvko-no-such-program", "Transport error: Process error: No such file or directory (os error 2)"},
      {"python3 -c pass", "Transport error: Process error: No such file or directory (os error 2)"},
      {not_executable, "Transport error: Process error: Permission denied (os error 13)"},
  };
  // The command is taken as one program name and is not split at spaces, so `python3 -c pass`
  // fails like any other missing file.
  for (const auto& c : cases) {
    auto r = run(McpClient::spawn(c.command, {}));
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().display(), c.error);
  }

  // Text cut at a NUL byte would run another program or argument: refused,
  // and nothing runs.
  const std::string marker = (dir / "ran").string();
  const std::string nul_error = "Transport error: Process error: the program name or an argument holds a NUL byte";
  // The strings below are built with an explicit length because a plain literal would end at its
  // NUL: `sh`, the NUL and `ignored` make 2 + 1 + 7 = 10 characters.
  struct NulCase {
    std::string command;
    std::vector<std::string> args;
  } nul_cases[] = {
      {std::string("sh\0ignored", 10), {"-c", "touch " + marker}},
      {"sh", {"-c", "touch " + marker + std::string("\0 && false", 10)}},
      {"sh", {"-c", "touch " + marker, std::string("\0", 1)}},
  };
  for (const auto& c : nul_cases) {
    auto r = run(McpClient::spawn(c.command, c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), nul_error);
  }
  // A program started by mistake would need a moment to create the marker, so looking at once
  // could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A result without `capabilities`, even an array, is accepted and reads as false for each of the
// three. Once a `capabilities` object is there, those it leaves out read as null instead. A value
// of the wrong type or an error reply fails the handshake.
TEST(McpStdio, Handshakes) {
  struct Case {
    std::string line;
    std::string error;  // empty: success
    Value caps;
  } cases[] = {
      {reply("{}"), "", json(R"({"prompts":false,"resources":false,"tools":false})")},
      {reply("[1]"), "", json(R"({"prompts":false,"resources":false,"tools":false})")},
      {reply(R"({"capabilities":{"tools":{"listChanged":true}}})"), "",
       json(R"({"prompts":null,"resources":null,"tools":{"listChanged":true}})")},
      {reply(R"({"capabilities":"all"})"), "Protocol error: invalid type: string \"all\", expected struct ServerCapabilities", {}},
      {R"({"jsonrpc":"2.0","id":{id},"error":{"code":-1,"message":"nope","data":5}})", "Initialization failed: nope", {}},
  };
  for (const auto& c : cases) {
    Fake fake(Value{{"initialize", {c.line}}});
    auto client = fake.spawn();
    auto r = run(client->initialize());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().display();
      EXPECT_EQ(r->to_value(), c.caps) << c.line;
      EXPECT_TRUE(client->initialized());
      EXPECT_EQ(client->state(), ConnectionState::Connected());
      EXPECT_EQ(client->capabilities()->to_value(), c.caps);
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_FALSE(client->initialized());
      // The server did answer, so the connection is not marked as failed and no last error is
      // kept. The next test shows the contrast, where the transport itself breaks.
      EXPECT_EQ(client->state(), ConnectionState::Disconnected());
      EXPECT_FALSE(client->health_status().last_error.has_value());
    }
  }
}

TEST(McpStdio, RecordsAFailedHandshakeAndRestarts) {
  Fake fake(Value{{"initialize", {"!exit 1"}}});
  auto client = fake.spawn();
  EXPECT_EQ(client->health_status().to_value(),
            json(R"({"idle_duration":null,"initialized":false,"last_error":null,"last_ping":null,)"
                 R"("restart_count":0,"state":"disconnected"})"));
  auto r = run(client->initialize());
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().display();
  EXPECT_EQ(text.rfind("Transport error: ", 0), 0u);
  EXPECT_EQ(client->state(), ConnectionState::Failed(text));

  // `restart` repeats the handshake with the process it already has. That one has exited, so the
  // attempt fails too, yet it still counts in `restart_count`.
  auto again = run(client->restart());
  ASSERT_FALSE(again.ok());
  auto report = client->health_status().to_value();
  EXPECT_EQ(report["state"], "failed");
  // Compared with the error of the restart, not with `text`: the report must carry the latest
  // failure.
  EXPECT_EQ(report["error"], again.error().display());
  EXPECT_EQ(report["last_error"], again.error().display());
  EXPECT_EQ(report["restart_count"], 1);
  EXPECT_EQ(report["initialized"], false);
}

TEST(McpStdio, RestartsOnTheSameProcess) {
  Fake fake;
  auto client = fake.spawn();
  ASSERT_TRUE(run(client->initialize()).ok());
  auto caps = run(client->restart());
  ASSERT_TRUE(caps.ok()) << caps.error().display();
  auto report = client->health_status().to_value();
  EXPECT_EQ(report["state"], "connected");
  EXPECT_EQ(report["restart_count"], 1);
  EXPECT_TRUE(report["last_error"].is_null());
  // The `error` key belongs to the failed state and is left out of a connected client's report.
  EXPECT_FALSE(report.contains("error"));
  // Two handshakes of two lines each. The second notification draws no reply, hence the wait for
  // four.
  auto lines = fake.recorded(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(R"("id":2,"method":"initialize")"), std::string::npos);  // ids go on
}

TEST(McpStdio, ListsAndCallsTools) {
  // A missing `tools` key, or a result that is a bare array, lists nothing, but an explicit null
  // is an error. If a reply holds both `result` and `error`, the error wins. A tool that reports
  // `isError` true turns into a failed call with its text as the message.
  struct Case {
    std::string method;
    std::string line;
    std::string error;  // empty: success
    Value value;
  } cases[] = {
      {"tools/list", reply(R"({"tools":null})"), "Protocol error: invalid type: null, expected a sequence", {}},
      {"tools/list", reply(R"({"other":1})"), "", Value::array()},
      {"tools/list", reply(R"([{"name":"x"}])"), "", Value::array()},
      {"tools/list", reply(R"({"tools":[{"name":"a"},{"name":"b","description":"B","inputSchema":{"type":"object"}}]})"),
       "", json(R"([{"description":"","input_schema":null,"name":"a"},)"
                R"({"description":"B","input_schema":{"type":"object"},"name":"b"}])")},
      {"tools/list", R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32601,"message":"no tools"}})",
       "Server error: -32601 no tools", {}},
      {"tools/call", reply("null"), "Protocol error: No result in response: the reply to tools/call ended without a result", {}},
      {"tools/call", R"({"jsonrpc":"2.0","id":{id},"result":{},"error":{"code":5,"message":"both"}})",
       "Server error: 5 both", {}},
      {"tools/call", reply(R"({"content":[{"type":"text","text":"hi"}],"isError":false})"), "",
       json(R"({"content":[{"type":"text","text":"hi"}],"isError":false})")},
      {"tools/call", reply(R"({"content":[{"type":"text","text":"tool broke"}],"isError":true})"),
       "Protocol error: tool broke", {}},
  };
  for (const auto& c : cases) {
    Fake fake(Value{{c.method, {c.line}}});
    auto client = fake.spawn();
    std::optional<std::string> error;
    Value value;
    if (c.method == "tools/list") {
      auto r = run(client->list_tools());
      if (r.ok()) {
        value = Value::array();
        for (const auto& t : *r) value.push_back(t.to_value());
      } else {
        error = r.error().display();
      }
    } else {
      // The arguments need not be an object; an array reaches the server unchanged.
      auto r = run(client->call_tool("echo", json(R"([1,"two"])")));
      if (r.ok()) value = *r;
      else error = r.error().display();
      EXPECT_EQ(fake.recorded().at(0),
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":[1,"two"],"name":"echo"}})");
    }
    if (c.error.empty()) {
      // The text after `<<` is evaluated only when the check fails, and then `error` holds a
      // value, so dereferencing it here is sound.
      EXPECT_FALSE(error) << c.line << ": " << *error;
      EXPECT_EQ(value, c.value) << c.line;
    } else {
      ASSERT_TRUE(error) << c.line;
      EXPECT_EQ(*error, c.error);
    }
  }
}

TEST(McpStdio, ListsPromptsAndResources) {
  const std::string error_line = R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32601,"message":"Method not found"}})";
  // The two listings treat the same reply differently. `list_prompts` has no way to report an
  // error and gives an empty list instead, while `list_resources` passes the error on. Both accept
  // a bare array in place of the keyed object, and fields they don't know, such as `nextCursor`,
  // are dropped.
  struct Case {
    std::string line;
    Value prompts;            // what list_prompts gives
    std::string resources;    // list_resources: its error, or "" with `listed`
    Value listed;
  } cases[] = {
      {error_line, Value::array(), "Server error: -32601 Method not found", {}},
      {reply(R"({"prompts":[],"resources":[]})"), Value::array(), "", Value::array()},
      {reply("{}"), Value::array(), "Protocol error: invalid type: map, expected a sequence", {}},
      {R"({"jsonrpc":"2.0","id":{id}})", Value::array(),
       "Protocol error: No result in response: the reply to resources/list ended without a result", {}},
      {reply(R"([{"name":"p","uri":"u"}])"), json(R"([{"description":"","name":"p"}])"), "",
       json(R"([{"description":"","name":"p","uri":"u"}])")},
      {reply(R"({"prompts":[{"description":"no name"}],"resources":[{"name":"no uri"}]})"), Value::array(),
       "Protocol error: missing field `uri`", {}},
      {reply(R"({"resources":[{"uri":"u","name":"n","mimeType":"text/plain","cursor":1}],"nextCursor":"c"})"),
       Value::array(), "", json(R"([{"description":"","mime_type":"text/plain","name":"n","uri":"u"}])")},
  };
  for (const auto& c : cases) {
    // Both methods get the same line, so each case shows the two behaviours side by side.
    Fake fake(Value{{"prompts/list", {c.line}}, {"resources/list", {c.line}}});
    auto client = fake.spawn();
    auto prompts = run(client->list_prompts());
    Value got = Value::array();
    for (const auto& p : prompts) got.push_back(p.to_value());
    EXPECT_EQ(got, c.prompts) << c.line;
    auto resources = run(client->list_resources());
    if (c.resources.empty()) {
      ASSERT_TRUE(resources.ok()) << c.line << ": " << resources.error().display();
      Value listed = Value::array();
      for (const auto& r : *resources) listed.push_back(r.to_value());
      EXPECT_EQ(listed, c.listed) << c.line;
    } else {
      ASSERT_FALSE(resources.ok()) << c.line;
      EXPECT_EQ(resources.error().display(), c.resources);
    }
    // Neither listing sends a cursor or any parameters.
    for (const auto& l : fake.recorded()) EXPECT_EQ(l.find("params"), std::string::npos) << l;
  }

  // A listing that fails at the transport still gives no prompts.
  Fake dead(Value{{"prompts/list", {"!exit 1"}}});
  auto client = dead.spawn();
  EXPECT_TRUE(run(client->list_prompts()).empty());
}

TEST(McpStdio, ReadsResources) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {reply(R"({"contents":[{"uri":"memo://a","mimeType":"x","text":"hello"}]})"), ""},
      {R"({"jsonrpc":"2.0","id":{id}})", "Protocol error: No result in response: the reply to resources/read ended without a result"},
      {R"({"jsonrpc":"2.0","id":{id},"error":{"code":-32002,"message":"Resource not found"}})",
       "Server error: -32002 Resource not found"},
      {reply(R"({"contents":null})"), "Protocol error: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    Fake fake(Value{{"resources/read", {c.line}}});
    auto client = fake.spawn();
    auto r = run(client->read_resource("memo://a"));
    // Checked before the result, so that the request format is verified for the failing replies as
    // well.
    EXPECT_EQ(fake.recorded().at(0),
              R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"memo://a"}})");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->to_value(), json(R"({"contents":[{"mime_type":"x","text":"hello","uri":"memo://a"}]})"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// Each call holds the connection from its request to its response, so two calls started together
// take turns and both succeed.
TEST(McpStdio, SerialisesConcurrentCallsAndSurvivesCancellation) {
  Fake fake(Value{{"tools/call", {"!sleep 0.3", reply(R"({"content":[]})")}}});
  auto client = fake.spawn();
  auto a = core::rt::spawn(mcp_test::as_optional(client->call_tool("a", Value::object())));
  auto b = core::rt::spawn(mcp_test::as_optional(client->call_tool("b", Value::object())));
  auto ra = *run(a.join()).get();
  auto rb = *run(b.join()).get();
  EXPECT_TRUE(ra.ok());
  EXPECT_TRUE(rb.ok());

  // A call abandoned while its answer is pending leaves the lock free; the
  // late answer is skipped by the next request.
  auto timed = run(core::rt::timeout(std::chrono::milliseconds(50), mcp_test::as_optional(client->call_tool("slow", Value::object()))));
  EXPECT_FALSE(timed.has_value());
  auto after = run(client->call("ping", std::nullopt));
  ASSERT_TRUE(after.ok()) << after.error().display();
  // The first two calls took 1 and 2 and the abandoned one 3. Its number is not used again, which
  // is how its late answer can be told from the ping's.
  EXPECT_EQ(after->id, 4);
}

// Cancelled while it waits for the answer, a call ends as cancelled (not with
// a transport error), as any task does.
TEST(McpStdio, ACallCancelledWhileWaitingEndsAsCancelled) {
  // The sleep outlasts the 10 s limit below, so the call can end in time only through the
  // cancellation.
  Fake fake(Value{{"tools/call", {"!sleep 30"}}});
  auto client = fake.spawn();
  auto strand = core::rt::task_strand();
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto ended = std::make_shared<std::promise<std::exception_ptr>>();
  auto end = ended->get_future();
  // Spawned by hand rather than through `run`, as the test needs its own cancellation slot. The
  // handler drops the call's result and keeps the exception, which is null if the call ended with
  // a value.
  boost::asio::co_spawn(strand, mcp_test::as_optional(client->call_tool("slow", Value::object())),
                        boost::asio::bind_cancellation_slot(
                            signal->slot(), [ended](std::exception_ptr e, auto&&...) { ended->set_value(e); }));
  // Waits until the server has the request, so that the cancellation meets the wait for the answer
  // and not the write.
  ASSERT_EQ(fake.recorded(1).size(), 1u);
  // A cancellation signal is not thread-safe, so it has to be emitted on the strand that the call
  // runs on.
  boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto e = end.get();
  ASSERT_TRUE(e) << "the call ended with a value";
  EXPECT_TRUE(core::rt::is_cancellation(e)) << core::rt::describe(e);
}

}  // namespace

namespace {

using agent::mcp::transport::StdioTransport;
using Now = StdioTransport::Now;

// read_line_now until it finds something other than Later (at most 10 s).
Now next_now(StdioTransport& t) {
  // 1000 rounds of 10 ms. If they run out, the function returns `Later`, which fails the caller's
  // check of the kind.
  for (int i = 0; i < 1000; ++i) {
    auto now = t.read_line_now();
    EXPECT_TRUE(now.ok());
    // A read error has already been recorded as a failure by the check above; `Ended` stands in
    // for it so that the loop stops.
    if (!now.ok() || now.value().kind != Now::Kind::Later) return now.ok() ? now.value() : Now{Now::Kind::Ended, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Now{Now::Kind::Later, {}};
}

}  // namespace

TEST(McpStdio, ReadsOnlyWhatIsAlreadyThere) {
  // A whole line and the start of the next; the rest only once we write.
  auto started = StdioTransport::start("sh", {"-c", "printf 'one\\ntw'; read x; printf 'o\\n'; exit 3"});
  ASSERT_TRUE(started.ok());
  auto t = std::move(started).value();
  Now first = next_now(*t);
  ASSERT_EQ(first.kind, Now::Kind::Line);
  EXPECT_EQ(first.line, "one\n");
  // The partial line stays buffered, and nothing waits for its end.
  auto partial = t->read_line_now();
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial.value().kind, Now::Kind::Later);
  // The shell blocks in `read x` until this line arrives, so the second half of its output cannot
  // come earlier.
  ASSERT_TRUE(run(t->send("go")).ok());
  auto rest = run(t->read_line());
  ASSERT_TRUE(rest.ok());
  // The buffered `tw` and the new `o` with its line end are joined, so the non-blocking read lost
  // nothing.
  EXPECT_EQ(rest.value(), "two\n");
  // The end is seen, and left for the next read, which reports it.
  EXPECT_EQ(next_now(*t).kind, Now::Kind::Ended);
  auto end = run(t->read_line());
  ASSERT_FALSE(end.ok());
  // This comes straight from the transport; the prefix `Transport error: ` seen in other tests is
  // added by the client.
  EXPECT_EQ(end.error().display(), "IO error: server process exited with status 3");
}

TEST(McpStdio, AnIdleClientLeavesTheEndOfTheOutputToItsNextCall) {
  // The server asks once after the handshake, keeps the answer and closes
  // its output: the answer comes with no call made, and the watcher leaves
  // the end of the output to the next call, which reports it.
  agent_test::TempDir dir;
  const std::string answer = (dir.path() / "answer").string();
  const std::string script =
      "read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{}}}'; read l; "
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}'; read l; "
      "printf '%s' \"$l\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec >&-; read l; sleep 30";
  auto spawned = run(McpClient::spawn("sh", {"-c", script, answer}));
  ASSERT_TRUE(spawned.ok());
  auto client = std::move(spawned).value();
  ASSERT_TRUE(run(client->initialize()).ok());
  std::string got;
  // No call is running while this polls, so the answer can only come from the client's own
  // watching. The script writes to a temporary name and then renames it, so a half-written answer
  // is not seen here.
  for (int i = 0; i < 1000 && got.empty(); ++i) {
    std::ifstream in(answer);
    std::getline(in, got);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(got.empty()) << "the server's request was not answered";
  EXPECT_EQ(json(got), json(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for the watcher to meet the end
  auto r = run(client->call("tools/list", std::nullopt));
  ASSERT_FALSE(r.ok());
  // The shell has closed its output but is still running, so the error speaks of the closed output
  // and not of an exit status.
  EXPECT_EQ(r.error().display(), "Transport error: IO error: server closed its output");
}
