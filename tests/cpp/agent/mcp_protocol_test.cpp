/*
 * Feeds fixed JSON and event-stream text to the MCP readers and compares the records, written
 * forms and error texts that come back, without sending a request. Two routes lead into the
 * records: read_response takes raw text and its errors carry a line and column, while the other
 * readers take a value already parsed by the json helper and report no position. Failure tables
 * mostly match a fragment of the displayed error; where position or wording matters, the whole
 * text is compared. Tests share no state, and an ASSERT on ok() comes before a loop touches a
 * result or its error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/mcp/client.hpp"
#include "agent/mcp/http_transport.hpp"
#include "agent/mcp/protocol.hpp"
#include "core/json_tree.hpp"
#include "mcp_support.hpp"

namespace {

namespace protocol = agent::mcp::protocol;
using agent::mcp::client::McpClient;
using agent::mcp::client::McpError;
using agent::mcp::http_transport::HttpTransport;
using agent::mcp::transport::TransportError;
using core::json::Value;

using mcp_test::json;

// An error text must contain `want` (empty `want`: the read must succeed).
struct ReadCase {
  std::string text;
  // Looked for as a substring of the displayed error, so an entry can leave out the position or
  // the rest of the wording.
  std::string want_error;
};

// Each block pins one leniency of the reader: what may be missing, null, or given in another shape
// without the response being refused.
TEST(McpProtocol, ReadsResponses) {
  {
    // A null result reads the same as no result, so a caller can't tell the two apart from the
    // record.
    auto r = protocol::read_response(R"({"jsonrpc":"2.0","id":1,"result":null})");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->result.has_value());
    EXPECT_EQ(r->id, 1);
  }
  {
    // Only the id is given: the version falls back to "2.0", and having neither result nor error
    // is accepted at this level.
    auto r = protocol::read_response(R"({"id":7})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->jsonrpc, "2.0");
    EXPECT_EQ(r->id, 7);
    EXPECT_FALSE(r->result || r->error);
  }
  {
    // The version string is kept as sent and not checked, so "1.0" passes. An empty object still
    // counts as a result, unlike null.
    auto r = protocol::read_response(R"({"jsonrpc":"1.0","id":7,"result":{}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->jsonrpc, "1.0");
    EXPECT_EQ(*r->result, Value::object());
  }
  {
    // A null error must read as absent; otherwise a successful reply that spells out "error":null
    // would look like a failure.
    auto r = protocol::read_response(R"({"id":2,"error":null,"result":5})");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->error.has_value());
  }
  {
    auto r = protocol::read_response(R"({"id":3,"error":{"code":-32601,"message":"Method not found"}})");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->error.has_value());
    EXPECT_EQ(r->error->code, -32601);
    EXPECT_EQ(r->error->message, "Method not found");
    EXPECT_FALSE(r->error->data.has_value());
    EXPECT_EQ(McpError::Server(r->error->code, r->error->message).display(), "Server error: -32601 Method not found");
  }
  {
    // A record may also come as an array, with members taken by position: version, id, result,
    // then error. The tail may be left off, as error is here.
    auto r = protocol::read_response("[\"2.0\",4,{\"a\":1}]");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->id, 4);
    EXPECT_EQ((*r->result)["a"], 1);
  }
  {
    // Whitespace after the value, including a line ending, is allowed; other trailing text is
    // refused in RefusesBadResponses.
    auto r = protocol::read_response("{\"id\":1,\"result\":{}}  \r\n");
    EXPECT_TRUE(r.ok());
  }
  {
    // Repeated keys that are not fields of the record are not refused.
    auto r = protocol::read_response(R"({"id":1,"x":1,"x":2,"result":{"a":1,"a":2,"id":3},"error":null})");
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
}

// A reply's members come out the same whether the reply is read from its
// text or from its value: nested values, odd ids, repeated inner keys.
TEST(McpProtocol, ReadsRepliesFromTextAsFromValues) {
  const char* texts[] = {
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a\"b\u00e9"}],"isError":false}})",
      R"({"result":[1,-2,3.5,18446744073709551615,{"a":[[]]}],"id":{"k":[1,2]},"jsonrpc":"2.0"})",
      R"({"id":[1,{"x":null}],"result":{"a":1,"a":{"b":2}},"extra":{"deep":[{}]}})",
      R"( {"result":"text","id":"7"} )",
      R"({"id":null,"result":null,"error":null})",
      R"({"id":5,"error":{"code":-1,"message":"m","data":[1]},"result":{"x":1}})",
      R"({"res\u0075lt":{"a":1},"\u0069d":9,"jsonrpc":"2\u002e0"})",
      "{\n\"id\" : 4 ,\t\"result\" : [ ] , \"error\" : null }",
  };
  for (const char* text : texts) {
    auto from_text = protocol::read_response(text);
    auto from_value = protocol::read_response_value(json(text));
    ASSERT_TRUE(from_text.ok()) << text << " -> " << from_text.error().display();
    ASSERT_TRUE(from_value.ok()) << text;
    EXPECT_EQ(from_text->jsonrpc, from_value->jsonrpc) << text;
    EXPECT_EQ(from_text->id, from_value->id) << text;
    EXPECT_EQ(from_text->result, from_value->result) << text;
    // Must stop the test on a mismatch, because the block below dereferences both errors after
    // testing only one of them.
    ASSERT_EQ(from_text->error.has_value(), from_value->error.has_value()) << text;
    if (from_text->error) {
      EXPECT_EQ(from_text->error->code, from_value->error->code);
      EXPECT_EQ(from_text->error->message, from_value->error->message);
      EXPECT_EQ(from_text->error->data, from_value->error->data);
    }
  }
  // A fault inside a member that is stepped over is reported as the tree
  // reader reports it, at the same place.
  const std::string faults[] = {
      R"({"id":1,"result":{"a":["x\q"]}})",
      R"({"id":1,"result":{"n":1e999}})",
      "{\"id\":1,\"result\":[\"a\tb\"]}",
      R"({"id":1,"result":{"a":[1,]}})",
      R"({"id":1,"x":{"a" 1},"result":{}})",
      R"({"id":1,"result":)" + std::string(127, '[') + std::string(127, ']') + "}",
  };
  // The faults are a bad escape, a number beyond the range of a double, a raw tab in a string, a
  // trailing comma, a missing colon in an unknown member, and nesting: 127 arrays inside the outer
  // object make 128 levels, which both readers refuse. Comparing the full display also compares
  // line and column, so a change to either reader's wording or position counting must be made in
  // both.
  for (const auto& text : faults) {
    auto r = protocol::read_response(text);
    auto tree = core::json::parse_tree(text);
    ASSERT_FALSE(r.ok()) << text;
    ASSERT_FALSE(tree.ok()) << text;
    EXPECT_EQ(r.error().display(), tree.error().display()) << text;
  }
}

TEST(McpProtocol, RefusesBadResponses) {
  const ReadCase cases[] = {
      {R"({"id":1,"error":{"code":1.5,"message":"m"}})", "invalid type: floating point"},
      {R"({"id":1,"error":{"code":"x","message":"m"}})", "expected i32"},
      {R"({"id":1,"error":{"code":2147483648,"message":"m"}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":1,"error":{"code":-2147483649,"message":"m"}})", "expected i32"},
      {R"({"id":1,"error":{"code":1}})", "missing field `message` at line 1 column"},
      {R"({"id":1,"error":{"message":"m"}})", "missing field `code`"},
      {R"({"id":1,"error":[1]})", "invalid length 1, expected struct JsonRpcError with 3 elements"},
      {R"({"id":1,"error":5})", "expected struct JsonRpcError"},
      {R"({"id":1} x)", "trailing characters"},
      {R"({"jsonrpc":5,"id":1})", "expected a string"},
      {R"({"jsonrpc":null,"id":1})", "expected a string"},
      {R"(["2.0",1,null,null,5])", "invalid length 5"},
      {R"("text")", "expected struct JsonRpcResponse"},
      {"", "EOF"},
      {R"({"id":1,"result":{},"id":2})", "duplicate field `id` at line 1 column"},
      {R"({"id":1,"error":{"code":1,"message":"a","code":2}})", "duplicate field `code`"},
      {R"({"id":1,"result":1,"result":2})", "duplicate field `result`"},
      {R"({"id":1,"error":null,"error":null})", "duplicate field `error`"},
      {R"({"jsonrpc":"2.0","id":1,"jsonrpc":"2.0"})", "duplicate field `jsonrpc`"},
      {R"({"id":1,"result":{},"res\u0075lt":{}})", "duplicate field `result`"},
  };
  for (const auto& c : cases) {
    auto r = protocol::read_response(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().display().find(c.want_error), std::string::npos) << c.text << " -> " << r.error().display();
  }
  // Errors of a read from text carry the position where reading stopped:
  // after the value, at the end of the record, after the repeated key.
  const std::pair<const char*, const char*> positioned[] = {
      {"{\"id\":1,\n\"error\":{\"code\":1}}", "missing field `message` at line 2 column 18"},
      {"{\"id\":1,\"error\":{\"code\":\"x\",\"message\":\"m\"},\n\"result\":1}",
       "invalid type: string \"x\", expected i32 at line 1 column 27"},
      {"{\"id\":\"é\",\"id\":2,\n\"x\":1}", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& [text, want] : positioned) {
    auto r = protocol::read_response(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), want);
  }
}

TEST(McpProtocol, ReadsToolDefinitions) {
  // Unknown members such as "extra" are ignored, and a missing description becomes an empty
  // string.
  auto t = protocol::read_tool(json(R"({"name":"a","inputSchema":{"type":"object"},"extra":1})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->name, "a");
  EXPECT_EQ(t->description, "");
  EXPECT_EQ(t->input_schema, json(R"({"type":"object"})"));

  auto u = protocol::read_tool(json(R"({"name":"b","description":"d","input_schema":{"x":1}})"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->input_schema, json(R"({"x":1})"));
  // The array form needs only the name; a schema that isn't given stays null instead of becoming
  // an empty object.
  EXPECT_TRUE(protocol::read_tool(json(R"(["n"])")).value().input_schema.is_null());

  // Both spellings of the schema key fill one field, so giving both is a duplicate, reported under
  // the name input_schema. A description may be missing but not null.
  const ReadCase cases[] = {
      {R"({"name":"a","inputSchema":{},"input_schema":{}})", "duplicate field `input_schema`"},
      {R"({"name":"a","description":null})", "invalid type: null, expected a string"},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":5})", "expected a string"},
      {R"([])", "invalid length 0, expected struct ToolDefinition with 3 elements"},
      {R"(5)", "expected struct ToolDefinition"},
  };
  for (const auto& c : cases) {
    auto r = protocol::read_tool(json(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // A value holds no text positions, so line stays 0 and the display has no "at line" suffix.
    // That is why the list check below can compare the whole message.
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_NE(r.error().display().find(c.want_error), std::string::npos) << c.text << " -> " << r.error().display();
  }
  // One bad element fails the whole list.
  auto list = protocol::read_tools(json(R"([{"name":"a"},{"description":"x"}])"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().display(), "missing field `name`");
  EXPECT_NE(protocol::read_tools(Value()).error().display().find("expected a sequence"), std::string::npos);
}

TEST(McpProtocol, ReadsResourcesAndPrompts) {
  // Servers send "mimeType"; "mime_type" is read as well.
  for (const char* key : {"mimeType", "mime_type"}) {
    // Doubled braces are fmt's escape for literal ones; the single {} receives the key under test.
    auto res = protocol::read_resource(json(fmt::format(R"({{"uri":"u","name":"n","{}":"text/plain"}})", key)));
    ASSERT_TRUE(res.ok()) << key;
    // Whichever spelling was read, the record is written with "mime_type", so writing does not
    // give back the key a server sent.
    EXPECT_EQ(res->to_value(), json(R"({"uri":"u","name":"n","description":"","mime_type":"text/plain"})"));
    auto contents = protocol::read_resource_contents(json(fmt::format(R"({{"uri":"u","{}":"text/plain"}})", key)));
    ASSERT_TRUE(contents.ok()) << key;
    EXPECT_EQ(contents->mime_type, "text/plain");
  }
  EXPECT_FALSE(protocol::read_resource(json(R"({"uri":"u","name":"n"})"))->mime_type.has_value());
  EXPECT_EQ(protocol::read_resource(json(R"({"name":"n"})")).error().display(), "missing field `uri`");
  EXPECT_NE(protocol::read_resource(json("[1]")).error().display().find("struct McpResource with 4 elements"),
            std::string::npos);

  // A null "required" reads as not given and is then left out when written, so the record does not
  // round-trip to the same JSON. Null "arguments" below behaves the same way, while an empty
  // description is still written.
  auto p = protocol::read_prompt(json(R"({"name":"p","arguments":[{"name":"a","description":"d","required":null}]})"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->arguments.has_value());
  EXPECT_FALSE((*p->arguments)[0].required.has_value());
  EXPECT_EQ(p->to_value(), json(R"({"name":"p","description":"","arguments":[{"name":"a","description":"d"}]})"));
  auto q = protocol::read_prompt(json(R"({"name":"p","arguments":null})"));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->arguments.has_value());
  EXPECT_EQ(q->to_value(), json(R"({"name":"p","description":""})"));

  // An argument without a description has an empty one; the prompt is kept.
  auto bare = protocol::read_prompts(json(R"([{"name":"p","arguments":[{"name":"a"},{"name":"b","description":"B"}]},)"
                                          R"({"name":"q"}])"));
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)[0].to_value(), json(R"({"name":"p","description":"","arguments":[{"name":"a","description":""},)"
                                        R"({"name":"b","description":"B"}]})"));

  // One bad argument fails the whole prompt. As with tools, a description may be missing but an
  // explicit null is refused.
  const ReadCase bad_prompts[] = {
      {R"({"name":"p","arguments":[{"description":"d"}]})", "missing field `name`"},
      {R"({"name":"p","arguments":[{"name":"a","description":null}]})", "expected a string"},
      {R"({"name":"p","arguments":"x"})", "expected a sequence"},
      {R"({"name":"p","arguments":[{"name":"a","description":"d","required":"yes"}]})", "expected a boolean"},
      {R"({"name":"p","arguments":[[]]})", "struct McpPromptArgument with 3 elements"},
  };
  for (const auto& c : bad_prompts) {
    auto r = protocol::read_prompt(json(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().display().find(c.want_error), std::string::npos) << c.text << " -> " << r.error().display();
  }

  auto rr = protocol::read_resource_result(json(R"({"contents":[{"uri":"u","text":"t"}]})"));
  ASSERT_TRUE(rr.ok());
  // Here an absent mime_type is written as null, whereas a prompt leaves out its absent members.
  // Readers of the output depend on which form each record uses.
  EXPECT_EQ(rr->to_value(), json(R"({"contents":[{"uri":"u","mime_type":null,"text":"t"}]})"));
  EXPECT_NE(protocol::read_resource_result(json(R"({"contents":null})")).error().display().find("invalid type: null"),
            std::string::npos);
  // A missing list and a null one are different errors: the first names the field, the second the
  // wrong type.
  EXPECT_EQ(protocol::read_resource_result(json(R"({})")).error().display(), "missing field `contents`");
  EXPECT_NE(protocol::read_resource_result(json("[]")).error().display().find("struct ReadResourceResult with 1 element"),
            std::string::npos);
}

TEST(McpProtocol, FindsATopLevelMemberAtAnyDepth) {
  // 500 levels is far beyond the 128 that read_response refuses, so an id can still be found in a
  // reply whose full read fails.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", "7"},
      {R"( { "result" : {"id":1,"s":"}\"{"} , "id" : "x" } )", R"("x")"},
      {R"({"result":)" + deep + R"(,"id":12})", "12"},
      {R"({"\u0069d":3})", "3"},
      {R"({"result":{"id":1}})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"({"result":[1,"id":2})", std::nullopt},
      {R"({"id)", std::nullopt},
      {"not json", std::nullopt},
  };
  // The member comes back as its raw JSON text, so a string id keeps its quotes. Only the outer
  // object's keys count: an id inside result or inside an array is not taken, and braces within
  // strings don't disturb the nesting. Malformed text ahead of the key, as in [1,"id":2}, gives
  // nothing even though "id" appears later.
  for (const auto& c : cases) {
    auto got = protocol::top_level_member(c.text, "id");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.id) << c.text;
  }
}

TEST(McpProtocol, WritesRecords) {
  // The three known capabilities are kept as sent and always written, null when absent; "other" is
  // dropped.
  auto caps = protocol::read_capabilities(json(R"({"tools":{"listChanged":true},"other":1})")).value();
  EXPECT_EQ(core::json::to_string(caps.to_value()), R"({"prompts":null,"resources":null,"tools":{"listChanged":true}})");
  EXPECT_EQ(core::json::to_string(protocol::ServerCapabilities{}.to_value()),
            R"({"prompts":null,"resources":null,"tools":null})");
  // Positional form again: resources is the second element, and the missing third is accepted.
  EXPECT_EQ(protocol::read_capabilities(json("[1,2]")).value().resources, 2);
  EXPECT_FALSE(protocol::read_capabilities(json("\"x\"")).ok());

  protocol::JsonRpcRequest req;
  req.id = 3;
  req.method = "tools/list";
  // to_line writes the version first, while to_value gives an object whose keys come out sorted
  // when printed. Absent params are left out of both. Once params are set, their own keys are
  // sorted too: b before a on input becomes a before b.
  EXPECT_EQ(req.to_line(), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(core::json::to_string(req.to_value()), R"({"id":3,"jsonrpc":"2.0","method":"tools/list"})");
  req.params = json(R"({"b":1,"a":"x\ny"})");
  EXPECT_EQ(req.to_line(), R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"a":"x\ny","b":1}})");
}

TEST(McpProtocol, DisplaysErrors) {
  // Each kind of error puts its own prefix before the inner text, so a transport failure carries
  // two: "Transport error: " and then, for example, "IO error: ". These strings are compared whole
  // and must stay exact.
  struct Case {
    McpError error;
    std::string text;
  } cases[] = {
      {McpError::Transport(TransportError::Process("No such file or directory (os error 2)")),
       "Transport error: Process error: No such file or directory (os error 2)"},
      {McpError::Transport(TransportError::Io("x")), "Transport error: IO error: x"},
      {McpError::Transport(TransportError::NoStdout()), "Transport error: No stdout"},
      {McpError::Transport(TransportError::NoStdin()), "Transport error: No stdin"},
      {McpError::Http("HTTP error: boom"), "HTTP transport error: HTTP error: boom"},
      {McpError::Protocol("p"), "Protocol error: p"},
      {McpError::Json(core::json::Error{"bad", 1, 2}), "JSON error: bad at line 1 column 2"},
      {McpError::Server(-32000, "m"), "Server error: -32000 m"},
      {McpError::InitializationFailed("Already initialized"), "Initialization failed: Already initialized"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(McpProtocol, ParsesToolCallResults) {
  struct Case {
    std::string result;
    std::string error;  // empty: returned unchanged
  } cases[] = {
      {R"({"content":[{"type":"text","text":"ok"}]})", ""},
      {R"({"content":[],"isError":false})", ""},
      {R"({"isError":"true"})", ""},
      {R"([1,2])", ""},
      {R"({"isError":true,"content":[{"type":"image"},5,{"type":"text","text":"bad"}]})", "Protocol error: bad"},
      {R"({"isError":true,"content":[{"text":""}],"error":"e"})", "Protocol error: "},
      {R"({"isError":true,"content":[],"error":"e"})", "Protocol error: e"},
      {R"({"isError":true})", "Protocol error: MCP tool call returned isError=true"},
  };
  // Only a boolean true in isError makes a failure; the string "true" and a result that is not an
  // object pass through unchanged. The message comes from a text in content, passing over elements
  // without one such as the image and the 5. An empty text still counts, so "error" is not
  // consulted in that case. With no text the "error" member is used, and failing that a fixed
  // sentence.
  for (const auto& c : cases) {
    auto r = McpClient::parse_tool_call_result(json(c.result));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.result;
      EXPECT_EQ(*r, json(c.result));
    } else {
      ASSERT_FALSE(r.ok()) << c.result;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(McpProtocol, ParsesEventStreams) {
  // Blank or whitespace-only lines end an event, and the end of the body does too. Within one
  // event the last data line replaces earlier ones instead of being joined: A then B gives B. The
  // prefix is "data: " with its space, so "data:{" is not seen as data. An id alone does not mark
  // a response, since the ping request has one as well. If no event holds a response, the first
  // event's data is returned, as with A and X.
  struct Case {
    std::string body;
    std::string data;  // empty: "No data in SSE stream"
  } cases[] = {
      {"event: message\ndata: {\"id\":1,\"result\":{}}\n\n", R"({"id":1,"result":{}})"},
      {"event: message\r\ndata: {\"id\":1,\"result\":{}}", R"({"id":1,"result":{}})"},
      {"data: A\n\ndata: B\n\n", "A"},
      {"data: A\ndata: B\n\n", "B"},
      {"data:{\"id\":1}\n\n", ""},
      {"data: \n\n", ""},
      {"", ""},
      {"data: X\n   \r\ndata: Y\n\n", "X"},
      {": comment\nid: 4\nretry: 10\ndata: Z \t\n", "Z"},
      // Server notifications and requests before the response are passed over.
      {"data: {\"method\":\"notifications/message\",\"params\":{}}\n\n"
       "data: {\"id\":9,\"method\":\"ping\"}\n\n"
       "data: {\"id\":1,\"result\":{\"ok\":true}}\n\n",
       R"({"id":1,"result":{"ok":true}})"},
      {"data: {\"method\":\"notifications/message\"}\n\ndata: not json\n\n", R"({"method":"notifications/message"})"},
  };
  for (const auto& c : cases) {
    auto r = HttpTransport::parse_sse_response(c.body);
    if (c.data.empty()) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().display(), "HTTP error: No data in SSE stream");
    } else {
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(*r, c.data) << c.body;
    }
  }
  // Pieces split anywhere give the same result.
  const std::string body = "data: {\"method\":\"n\"}\r\n\r\ndata: {\"id\":2,\"result\":1}\r\n\r\n";
  // The cuts include both ends, so one piece may be empty, and some fall between \r and \n or
  // inside the "data: " prefix. feed returns true once the response is complete; the || then skips
  // the second piece, so it isn't fed to a reader that has already finished.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    agent::mcp::http_transport::SseReader reader;
    bool done = reader.feed(body.substr(0, cut)) || reader.feed(body.substr(cut));
    EXPECT_TRUE(done);
    EXPECT_EQ(reader.finish().value(), R"({"id":2,"result":1})");
  }
}

TEST(McpProtocol, TrimsHttpUrls) {
  // All trailing slashes go, not just one, so a URL made only of slashes becomes empty. The
  // slashes after the scheme stay because text follows them.
  EXPECT_EQ(HttpTransport("http://127.0.0.1:1/mcp///").url(), "http://127.0.0.1:1/mcp");
  EXPECT_EQ(HttpTransport("http://127.0.0.1:1/mcp").url(), "http://127.0.0.1:1/mcp");
  EXPECT_EQ(HttpTransport("///").url(), "");
  EXPECT_FALSE(HttpTransport("http://x/").session_id().has_value());
}

}  // namespace
