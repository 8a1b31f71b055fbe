// Agent RPC without the bus: the exact message bytes, the readers' table, the
// client's reading of streamed replies, and the remote tool's method choice,
// over a scripted transport.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/bus/caller_tool.hpp"
#include "agent/bus/client.hpp"
#include "agent/bus/rpc.hpp"
#include "agent_support.hpp"
#include "rpc_support.hpp"

namespace {

using namespace agent_test;
using agent::bus::AgentCallerTool;
using agent::bus::AgentRpcClient;
using agent::bus::AgentRpcRequest;
using agent::bus::AgentRpcResponse;
using agent::bus::ReplyItem;
using agent::bus::ReplyStream;
using agent::bus::RpcTransport;
using agent::bus::ToolError;
using react::llm::response::StreamToken;

// ---- writing ------------------------------------------------------------------------

TEST(RpcWire, WritesRecordsInFieldOrderWithNulls) {
  // The braces fill method, task, tool_name and args in that order. All four keys are written even
  // when a field is absent, and the comparison is on the exact text, so a change of member order
  // or spacing fails here.
  EXPECT_EQ(agent::bus::write_request({"tool/list", {}, {}, {}}),
            R"({"method":"tool/list","task":null,"tool_name":null,"args":null})");
  // Only the record keeps field order. Members inside `args` come out sorted by key at each level,
  // so z, a becomes a, z and y, b becomes b, y. The é stays as raw UTF-8 while the real newline in
  // the input is written as the two characters \n.
  EXPECT_EQ(agent::bus::write_request({"tool/call", {}, "echo", Value{{"z", 1}, {"a", {{"y", "é\n"}, {"b", nullptr}}}}}),
            R"({"method":"tool/call","task":null,"tool_name":"echo","args":{"a":{"b":null,"y":"é\n"},"z":1}})");
  // An event is a plain JSON value inside `result`, so its members are sorted too: "text" comes
  // before "type".
  EXPECT_EQ(agent::bus::write_response(agent::bus::text_event("Hi")),
            R"({"ok":true,"result":{"event":{"text":"Hi","type":"text"}},"error":null})");
  // A call without an id keeps the "id" key and writes null for it.
  EXPECT_EQ(agent::bus::write_response(agent::bus::tool_call_event({std::nullopt, "calc", Value{{"x", 2}}})),
            R"({"ok":true,"result":{"event":{"args":{"x":2},"id":null,"name":"calc","type":"tool_call"}},"error":null})");
  EXPECT_EQ(agent::bus::write_response(agent::bus::done_event("Hello")),
            R"({"ok":true,"result":{"event":{"text":"Hello","type":"done"}},"error":null})");
  EXPECT_EQ(agent::bus::write_response(AgentRpcResponse::failure("unsupported method")),
            R"({"ok":false,"result":null,"error":"unsupported method"})");
}

// ---- reading ------------------------------------------------------------------------

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each text goes through both readers, read_request and read_served_request, so one row fixes the
// accepted value or the error for the two of them.
TEST(RpcWire, RequestReaderTable) {
  struct Case {
    std::string text;
    std::optional<AgentRpcRequest> want;  // nullopt: fails
    // Looked for anywhere in the error text. Many rows stop at "column" and so leave the exact
    // position open.
    std::string error_part;
  };
  // A request may be an object or an array. Object form ignores unknown keys, takes a missing
  // optional field as null and refuses a repeated known one. Array form must have exactly four
  // elements: `["tool/list"]` fails at column 13, its closing bracket. The two `nested` rows stand
  // on either side of the depth limit: the object plus 126 arrays makes 127 levels and reads, with
  // 127 arrays it makes 128 and fails.
  const std::vector<Case> cases = {
      {R"({"method":"tool/list"})", AgentRpcRequest{"tool/list", {}, {}, {}}, ""},
      {R"(["tool/list", null, null, null])", AgentRpcRequest{"tool/list", {}, {}, {}}, ""},
      {R"( ["llm/run","hi",null,{"a":1}] )", AgentRpcRequest{"llm/run", "hi", {}, Value{{"a", 1}}}, ""},
      {R"({"method":"tool/call","tool_name":"echo","args":null,"extra":1})",
       AgentRpcRequest{"tool/call", {}, "echo", {}}, ""},
      {R"({"args":{"b":[1,{"c":null}]},"method":"tool/call"})",
       AgentRpcRequest{"tool/call", {}, {}, Value{{"b", Value::array({1, Value{{"c", nullptr}}})}}}, ""},
      {R"({"method":"m","task":[1,2]})", std::nullopt, "invalid type: sequence, expected a string at line 1 column"},
      {R"({"method":"m","task":"a","task":"b","task":"c"})", std::nullopt, "duplicate field `task` at line 1 column"},
      {R"({"extra":{"deep":[1,2,{"x":null}]},"method":"m"})", AgentRpcRequest{"m", {}, {}, {}}, ""},
      {"{\"method\":\"m\",\"args\":" + nested(126) + "}", AgentRpcRequest{"m", {}, {}, Value::parse(nested(126))}, ""},
      {R"(["tool/list"])", std::nullopt,
       "invalid length 1, expected struct AgentRpcRequest with 4 elements at line 1 column 13"},
      {R"(["tool/list",null,null,null,null])", std::nullopt, "trailing characters at line 1"},
      {R"({"method":"a","method":"b"})", std::nullopt, "duplicate field `method` at line 1 column"},
      {R"({"task":"x"})", std::nullopt, "missing field `method` at line 1 column 12"},
      {R"({} x)", std::nullopt, "trailing characters at line 1 column 4"},
      {R"("tool/list")", std::nullopt, "expected struct AgentRpcRequest at line 1"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct AgentRpcRequest at line 1"},
      {R"({"method":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"method":"m","task":true})", std::nullopt, "invalid type: boolean `true`, expected a string at line 1"},
      {"{\"method\":\"m\",\"args\":" + nested(127) + "}", std::nullopt, "recursion limit exceeded at line 1 column"},
      {"{\"method\":\"m\",\n\"args\":}", std::nullopt, "at line 2 column"},
  };
  for (const auto& c : cases) {
    auto r = agent::bus::read_request(c.text);
    // The server's reader: the same, but `args` only for "tool/call".
    auto served = agent::bus::read_served_request(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.want) << c.text;
      ASSERT_TRUE(served.ok()) << c.text;
      // Work on a copy, as the served reader's expectation differs from the row in one field. For
      // `["llm/run","hi",null,{"a":1}]` read_request gives args {"a":1}, while the served request
      // must have none.
      auto want = *c.want;
      if (want.method != agent::bus::kToolCall) want.args.reset();
      EXPECT_EQ(*served, want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().display().find(c.error_part), std::string::npos) << c.text << ": " << r.error().display();
      ASSERT_FALSE(served.ok()) << c.text;
      // Dropping `args` must not skip checking it. The rows with method "m" and a broken or too
      // deeply nested `args` still fail in the served reader, with the same message and position.
      EXPECT_EQ(served.error().display(), r.error().display());
    }
  }
}

TEST(RpcWire, DepthLimitCountsTheRecordItself) {
  // The record is level 1: 127 levels in all pass, 128 fail.
  auto at = [](int levels) { return "[\"m\",null,null," + nested(levels - 1) + "]"; };
  // at(127) puts 126 nested arrays inside the record's own array.
  EXPECT_TRUE(agent::bus::read_request(at(127)).ok());
  auto deep = agent::bus::read_request(at(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().display().find("recursion limit exceeded"), std::string::npos);
}

// read_response returns the reader's plain error, while decode_response turns the same failure
// into a ToolError that starts with "invalid response JSON: ".
TEST(RpcWire, ResponseReaderAndDecode) {
  // Only `ok` is required in object form; a missing `result` or `error` reads as absent.
  auto only_ok = agent::bus::read_response(R"({"ok":true})");
  ASSERT_TRUE(only_ok.ok());
  EXPECT_EQ(*only_ok, (AgentRpcResponse{true, std::nullopt, std::nullopt}));
  // The array form is ok, result, error. The null result reads as absent, which makes the value
  // equal to one built by failure().
  auto arr = agent::bus::read_response(R"([false,null,"boom"])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, AgentRpcResponse::failure("boom"));

  auto missing = agent::bus::decode_response(R"({"result":1})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "Tool execution failed: invalid response JSON: missing field `ok` at line 1 column 12");
  // Array form has no optional tail: `[true]` is refused although `{"ok":true}` reads.
  auto few = agent::bus::decode_response("[true]");
  ASSERT_FALSE(few.ok());
  // text() is the bare message; display() puts "Tool execution failed: " in front of it, as the
  // `missing` case above shows.
  EXPECT_NE(few.error().text().find("expected struct AgentRpcResponse with 3 elements"), std::string::npos);
  auto wrong = agent::bus::decode_response(R"({"ok":"yes"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().text().find("invalid type: string \"yes\", expected a boolean"), std::string::npos);
}

// ---- a scripted transport -----------------------------------------------------------

// Answers `request` with one canned reply and `request_stream` with canned
// replies; records every request text.
class ScriptedTransport : public RpcTransport {
 public:
  // Starts as a successful response with a null result, so a test that doesn't care about the
  // answer can leave it alone.
  core::Result<std::string, ToolError> reply = std::string(R"({"ok":true,"result":null,"error":null})");
  std::vector<ReplyItem> stream_replies;

  // The reply is kept, not used up: each request gets the same one until the test assigns another.
  core::rt::Task<core::Result<std::string, ToolError>> request(std::string text) override {
    record(std::move(text));
    co_return reply;
  }
  // The whole script is queued before the stream is handed over, so it has to fit in the 64 slots;
  // nobody reads while this loop runs. `tx` is local and goes away with the coroutine, which lets
  // the reader reach an end after the queued replies. The replies are copied from stream_replies,
  // so a second call plays the same script again.
  core::rt::Task<core::Result<ReplyStream, ToolError>> request_stream(std::string text) override {
    record(std::move(text));
    auto [tx, rx] = core::rt::channel<ReplyItem>(64);
    for (auto& r : stream_replies) tx.try_send(r);
    co_return std::move(rx);
  }
  // Hands out a copy made under the lock, so the caller can inspect it while requests go on.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
  }
  // Guards `sent_` alone. `reply` and `stream_replies` are read without it, so tests change them
  // only between calls.
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Plays the replies through a real AgentRpcClient and returns what a consumer of the live stream
// sees. A failure to open the stream would give a single line built from display(), unlike errors
// inside the stream, which read_tokens builds from text().
std::vector<std::string> describe(std::vector<ReplyItem> replies) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->stream_replies = std::move(replies);
  AgentRpcClient client("agents/x", transport);
  auto live = run(client.stream_run_live("t"));
  if (!live.ok()) return {"error " + live.error().display()};
  return read_tokens(*live);
}

// Wraps a message that arrived. A ReplyItem holding an Err stands for a failure of the transport
// itself.
ReplyItem ok(std::string text) { return ReplyItem(std::move(text)); }

TEST(RpcClient, StreamReadingTable) {
  using V = std::vector<std::string>;
  // `want` uses the line format of read_tokens.
  struct Case {
    std::vector<ReplyItem> replies;
    V want;
  };
  // The rows fix these rules. "done" ends the stream: the text after it is not delivered. A tool
  // call is passed on even when incomplete, with a non-string name read as empty and missing args
  // as {}, hence the two spaces in "call  c1 {}". A result holding whole "text" or "chunks" is
  // turned into text tokens plus a final done, leaving out chunks that aren't strings. The first
  // error also ends the stream, and "remote error" fills in when the response names none.
  const std::vector<Case> cases = {
      {{ok(R"({"ok":true,"result":{"event":{"type":"text","text":"Hel"}}})"),
        ok(R"({"ok":true,"result":{"event":{"type":"text","text":"lo"}}})"),
        ok(R"({"ok":true,"result":{"event":{"type":"done","text":"ignored"}}})"),
        ok(R"({"ok":true,"result":{"event":{"type":"text","text":"after"}}})")},
       V{"text Hel", "text lo", "done"}},
      // skipped: text without a string, stopped, unknown type, empty event,
      // type not a string, result not an object, empty result, null result
      {{ok(R"({"ok":true,"result":{"event":{"type":"text"}}})"),
        ok(R"({"ok":true,"result":{"event":{"type":"stopped","text":"x"}}})"),
        ok(R"({"ok":true,"result":{"event":{"type":"Text","text":"x"}}})"),
        ok(R"({"ok":true,"result":{"event":{}}})"), ok(R"({"ok":true,"result":{"event":{"type":1}}})"),
        ok(R"({"ok":true,"result":"text"})"), ok(R"({"ok":true,"result":{}})"), ok(R"({"ok":true})")},
       V{}},
      {{ok(R"({"ok":true,"result":{"event":{"type":"tool_call","name":"calc","args":[1]}}})"),
        ok(R"({"ok":true,"result":{"event":{"type":"tool_call","id":"c1","name":7}}})")},
       V{"call calc - [1]", "call  c1 {}"}},
      {{ok(R"({"ok":true,"result":{"text":"whole"}})")}, V{"text whole", "done"}},
      {{ok(R"({"ok":true,"result":{"chunks":["a",1,"b"]}})")}, V{"text a", "text b", "done"}},
      {{ok(R"({"ok":true,"result":{"chunks":[]}})")}, V{"done"}},
      {{ok(R"({"ok":true,"result":{"event":{"type":"text","text":"a"}}})"),
        ok(R"({"ok":false,"result":null,"error":"LLM error: down"})"), ok(R"({"ok":true,"result":{"text":"x"}})")},
       V{"text a", "error LLM error: down"}},
      {{ok(R"({"ok":false})")}, V{"error remote error"}},
      {{ok("not json")}, V{"error invalid response JSON: expected ident at line 1 column 2"}},
      {{core::Err{ToolError::Failed("query returned an error with a 3-byte payload and encoding text/plain")}},
       V{"error query returned an error with a 3-byte payload and encoding text/plain"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = describe(cases[i].replies);
    // Index 8 is the "not json" row, whose `want` is not compared. The number depends on row
    // order, so a row inserted above it means changing it.
    if (i == 8) {  // the reader's own wording is not fixed: compare the prefix
      // Must stop the test on a mismatch, because the next line reads got[0].
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].rfind("error invalid response JSON: ", 0), 0u) << got[0];
      continue;
    }
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

// stream_run reads the stream to its end and returns one object. Text pieces and tool calls share
// the "chunks" list in arrival order.
TEST(RpcClient, StreamRunCollectsTextAndChunks) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->stream_replies = {
      ok(R"({"ok":true,"result":{"event":{"type":"text","text":"Hel"}}})"),
      ok(R"({"ok":true,"result":{"event":{"type":"tool_call","id":null,"name":"calc","args":{"b":2,"a":1}}}})"),
      ok(R"({"ok":true,"result":{"event":{"type":"text","text":"lo"}}})"),
      ok(R"({"ok":true,"result":{"event":{"type":"done","text":"Hello"}}})")};
  AgentRpcClient client("agents/x", transport);
  auto r = run(client.stream_run("go"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The tool call becomes a line of text among the chunks: its null id leaves nothing after "id=",
  // and its args are written with sorted keys, so b, a becomes a, b.
  EXPECT_EQ(*r, (Value{{"text", "Hello"},
                       {"chunks", {"Hel", "[tool_call] name=calc id= args={\"a\":1,\"b\":2}", "lo"}}}));
  EXPECT_EQ(transport->sent(), std::vector<std::string>{R"({"method":"stream/run","task":"go","tool_name":null,"args":null})"});

  // Without "done" the object still comes back; an error drops what was collected.
  transport->stream_replies = {ok(R"({"ok":true,"result":{"event":{"type":"text","text":"part"}}})")};
  EXPECT_EQ(*run(client.stream_run("go")), (Value{{"text", "part"}, {"chunks", {"part"}}}));
  // Added behind the "part" reply, which is still in the script, so this run collects some text
  // first and then meets the error.
  transport->stream_replies.push_back(ok(R"({"ok":false,"error":"Tool error: x"})"));
  auto failed = run(client.stream_run("go"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Tool execution failed: Tool error: x");
}

// Here the client takes the single-reply path, request(), through call().
TEST(RpcClient, InvokeReadsTheResponse) {
  auto transport = std::make_shared<ScriptedTransport>();
  AgentRpcClient client("agents/x", transport);
  struct Case {
    core::Result<std::string, ToolError> reply;
    std::string want;  // the result as JSON, or "error " and the display text
  };
  // `ok` alone decides. With true an `error` is ignored and a missing result is null; with false a
  // `result` is ignored and a missing error reads "remote error". A transport error comes back
  // with the prefix added once, not twice.
  const std::vector<Case> cases = {
      {std::string(R"({"ok":true})"), "null"},
      {std::string(R"({"ok":true,"result":{"text":"hi"},"error":"ignored"})"), R"({"text":"hi"})"},
      {std::string(R"({"ok":false,"result":1})"), "error Tool execution failed: remote error"},
      {std::string(R"({"ok":false,"error":"Tool not found: x"})"), "error Tool execution failed: Tool not found: x"},
      {core::Err{ToolError::Failed("Query error: gone")}, "error Tool execution failed: Query error: gone"},
  };
  for (const auto& c : cases) {
    // The client and transport are shared by the rows; only the scripted reply changes.
    transport->reply = c.reply;
    auto r = run(client.call("echo", Value{{"a", 1}}));
    EXPECT_EQ(r.ok() ? core::json::to_string(*r) : "error " + r.error().display(), c.want);
  }
  // Every row makes the same call, so checking the first request is enough.
  EXPECT_EQ(transport->sent().front(), R"({"method":"tool/call","task":null,"tool_name":"echo","args":{"a":1}})");
}

// ---- the remote tool's method choice ------------------------------------------------------

TEST(RemoteAgentTool, MethodSelectionTable) {
  struct Case {
    Value args;
    std::string sent;  // the request written, or "error " and the tool's error text
  };
  const std::string list = R"({"method":"tool/list","task":null,"tool_name":null,"args":null})";
  // A string `method` decides; one of another type counts as absent. Without it the keys decide,
  // in this order: `tool_name` gives tool/call, `task` gives llm/run, neither gives tool/list.
  // Presence picks the method before the type is checked, so {"tool_name":5} is an error and not a
  // list request. Missing `args` are sent as {}, but an explicit null stays null. "llm_run" and
  // "stream_run" are accepted spellings, whereas "tool_list" and "tool_call" are not.
  const std::vector<Case> cases = {
      {Value::object(), list},
      {Value::array({1}), list},
      {Value("text"), list},
      {Value{{"other", 1}}, list},
      {Value{{"tool_name", "echo"}}, R"({"method":"tool/call","task":null,"tool_name":"echo","args":{}})"},
      {Value{{"tool_name", "echo"}, {"args", nullptr}},
       R"({"method":"tool/call","task":null,"tool_name":"echo","args":null})"},
      {Value{{"tool_name", "echo"}, {"args", {1, 2}}, {"task", "dropped"}},
       R"({"method":"tool/call","task":null,"tool_name":"echo","args":[1,2]})"},
      {Value{{"tool_name", 5}}, "error missing 'tool_name'"},
      {Value{{"task", "hi"}}, R"({"method":"llm/run","task":"hi","tool_name":null,"args":null})"},
      {Value{{"task", 5}}, "error missing 'task'"},
      {Value{{"method", 5}, {"task", "hi"}}, R"({"method":"llm/run","task":"hi","tool_name":null,"args":null})"},
      {Value{{"method", "llm_run"}, {"task", "hi"}, {"tool_name", "x"}},
       R"({"method":"llm/run","task":"hi","tool_name":null,"args":null})"},
      {Value{{"method", "stream_run"}, {"task", "go"}},
       R"({"method":"stream/run","task":"go","tool_name":null,"args":null})"},
      {Value{{"method", "stream/run"}}, "error missing 'task'"},
      {Value{{"method", "tool/list"}, {"task", "x"}}, list},
      {Value{{"method", "tool_list"}}, "error method must be one of: llm/run, stream/run, tool/list, tool/call"},
      {Value{{"method", "tool_call"}}, "error method must be one of: llm/run, stream/run, tool/list, tool/call"},
      {Value{{"method", "LLM/run"}, {"task", "x"}},
       "error method must be one of: llm/run, stream/run, tool/list, tool/call"},
  };
  for (const auto& c : cases) {
    // A new transport for each row, so sent() holds just that row's request.
    auto transport = std::make_shared<ScriptedTransport>();
    // The row may end up in request() or request_stream(). The first already has a successful
    // default reply; this gives the second one too.
    transport->stream_replies = {ok(R"({"ok":true,"result":{"event":{"type":"done","text":""}}})")};
    AgentCallerTool tool("remote", AgentRpcClient("agents/x", transport));
    auto r = tool.run(c.args);
    // rfind with position 0 tests for a prefix; substr(6) below then cuts off the 6 characters of
    // "error ".
    if (c.sent.rfind("error ", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.args.dump();
      EXPECT_EQ(r.error(), ToolError::Failed(c.sent.substr(6))) << c.args.dump();
      // Bad arguments must be refused before anything goes over the transport.
      EXPECT_TRUE(transport->sent().empty());
    } else {
      ASSERT_TRUE(r.ok()) << c.args.dump() << ": " << r.error().display();
      EXPECT_EQ(transport->sent(), std::vector<std::string>{c.sent}) << c.args.dump();
    }
  }
}

TEST(RemoteAgentTool, DescribesItselfAndPassesResultsAndErrors) {
  auto transport = std::make_shared<ScriptedTransport>();
  AgentCallerTool tool("helper", AgentRpcClient("agents/helper", transport));
  EXPECT_EQ(tool.name(), "helper");
  EXPECT_EQ(tool.category(), "builtin");
  // json_schema() stays an empty object; the parameters a model sees come from
  // to_openai_definition().
  EXPECT_EQ(tool.json_schema(), Value::object());
  auto def = tool.to_openai_definition();
  EXPECT_EQ(def.name, "helper");
  EXPECT_EQ(def.description, tool.description());
  // The model is offered the arguments run reads; none is required.
  ASSERT_TRUE(def.parameters.has_value());
  EXPECT_EQ((*def.parameters)["type"], "object");
  EXPECT_FALSE(def.parameters->contains("required"));
  std::vector<std::string> offered;
  // items() walks the properties in key order, so the expected list is alphabetical.
  for (const auto& [name, schema] : (*def.parameters)["properties"].items()) {
    offered.push_back(name + ":" + schema["type"].get<std::string>());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"args:object", "method:string", "task:string", "tool_name:string"}));
  // Offers the slash spellings only, although run() takes "llm_run" and "stream_run" as well.
  EXPECT_EQ((*def.parameters)["properties"]["method"]["enum"],
            (Value{"llm/run", "stream/run", "tool/list", "tool/call"}));

  transport->reply = std::string(R"({"ok":true,"result":{"text":"answer"},"error":null})");
  // A task alone selects llm/run, which is answered from `reply`, and the result comes back
  // unwrapped.
  EXPECT_EQ(*tool.run(Value{{"task", "q"}}), (Value{{"text", "answer"}}));
  transport->reply = core::Err{ToolError::Failed("Query error: nobody")};
  EXPECT_EQ(tool.run(Value{{"task", "q"}}).error().display(), "Tool execution failed: Query error: nobody");
}

}  // namespace
