/*
 * Checks tool registration, lookup and execution in ToolRegistry, and the argument validator on
 * its own. Sync and async tools live in separate tables: execute tries the async ones first,
 * matching the requested name as a suffix, and then the sync ones by exact name. Arguments are
 * validated on the sync path before the tool runs, and async tools run on another thread while the
 * caller waits. EchoTool and AsyncEcho put their own name and arguments into the result, so a test
 * can tell which table answered.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/tools/registry.hpp"
#include "agent/tools/validator.hpp"
#include "core/runtime.hpp"

namespace {

using agent::tools::registry::ToolRegistry;
using core::json::Value;
using react::tool::error::ToolError;
using react::tool::registry::AsyncTool;
using react::tool::registry::Tool;
using react::tool::registry::ToolResult;

Value J(std::string_view s) { return Value::parse(s); }

// A sync tool that echoes its arguments and counts its runs.
class EchoTool : public Tool {
 public:
  EchoTool(std::string name, Value schema = Value::object()) : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "echo"; }
  ToolResult run(const Value& args) const override {
    ++runs;
    return Value::object({{"sync", name_}, {"args", args}});
  }
  Value json_schema() const override { return schema_; }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make(name_, description());
  }
  // run is const in the Tool interface, so the counter has to be mutable. Tests read it to tell a
  // call refused before the tool from one that reached it.
  mutable std::atomic<int> runs{0};

 private:
  std::string name_;
  Value schema_;
};

class AsyncEcho : public AsyncTool {
 public:
  explicit AsyncEcho(std::string name, bool throws = false) : name_(std::move(name)), throws_(throws) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "async echo"; }
  // The arguments are taken by value so that they live in the coroutine frame and survive the
  // suspension; a reference could outlive its source. The throw happens inside the coroutine body,
  // so it goes through the task and not straight out of the call.
  core::rt::Task<ToolResult> run(Value args) const override {
    if (throws_) throw core::Panic("tool blew up");
    // suspends once on the private context
    co_await core::rt::sleep(std::chrono::milliseconds(1));
    // Recorded after the sleep, so it names the thread on which the coroutine was resumed.
    thread = std::this_thread::get_id();
    co_return Value::object({{"async", name_}, {"args", args}});
  }
  // Demands a field that no test supplies; an async call that still succeeds therefore shows that
  // this schema is not enforced.
  Value json_schema() const override { return J(R"({"type":"object","required":["never"]})"); }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make(name_, description());
  }
  // Not atomic: the tests read it after execute has returned, when the tool has finished writing
  // it.
  mutable std::thread::id thread;

 private:
  std::string name_;
  bool throws_;
};

TEST(ToolRegistry, RegistrationAndDuplicates) {
  ToolRegistry reg;
  ASSERT_TRUE(reg.register_tool(std::make_shared<EchoTool>("x")).ok());
  auto dup = reg.register_tool(std::make_shared<EchoTool>("x"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), ToolError::Failed("duplicate tool: x"));
  // Duplicates are judged within one table, so the same name may exist once as a sync and once as
  // an async tool.
  ASSERT_TRUE(reg.register_async(std::make_shared<AsyncEcho>("x")).ok());  // other table
  auto adup = reg.register_async(std::make_shared<AsyncEcho>("x"));
  ASSERT_FALSE(adup.ok());
  EXPECT_EQ(adup.error().display(), "Tool execution failed: duplicate async tool: x");
  // The refused registrations left the first entries in place, with one tool in each table.
  EXPECT_EQ(reg.tools.size(), 1u);
  EXPECT_EQ(reg.async_tools.size(), 1u);
  EXPECT_NE(reg.get_async("x"), nullptr);
  EXPECT_EQ(reg.get_async("y"), nullptr);
  EXPECT_EQ(reg.async_tool_names(), std::vector<std::string>{"x"});
}

TEST(ToolRegistry, CopyIsIndependent) {
  ToolRegistry a;
  ASSERT_TRUE(a.register_tool(std::make_shared<EchoTool>("one")).ok());
  // The copy has its own maps and sets, so changes to b don't show in a, but the entries point to
  // the same tool objects.
  ToolRegistry b(a);
  ASSERT_TRUE(b.register_tool(std::make_shared<EchoTool>("two")).ok());
  b.mcp_tools.insert("one");
  EXPECT_EQ(a.tools.size(), 1u);
  EXPECT_TRUE(a.mcp_tools.empty());
  EXPECT_EQ(b.tools.at("one"), a.tools.at("one"));  // tools are shared
  // The schema entry came over with the copy; "two" was registered in b alone and so must not
  // appear in a's schemas.
  EXPECT_TRUE(b.schemas.contains("one"));
  EXPECT_FALSE(a.schemas.contains("two"));
}

TEST(ToolRegistry, ExecuteAsyncBySuffixOnOwnThread) {
  ToolRegistry reg;
  auto search = std::make_shared<AsyncEcho>("web_search");
  ASSERT_TRUE(reg.register_async(search).ok());
  ASSERT_TRUE(reg.register_tool(std::make_shared<EchoTool>("web_search")).ok());

  // "search" is found because "web_search" ends with it. The argument 5 would be refused on the
  // sync path, where arguments must be an object.
  auto r = reg.execute("search", Value(5));  // arguments of async tools are not validated
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["async"], "web_search");
  EXPECT_EQ((*r)["args"], 5);
  EXPECT_NE(search->thread, std::this_thread::get_id());

  auto both = reg.execute("web_search", Value::object());  // present in both tables: async wins
  EXPECT_EQ((*both)["async"], "web_search");

  // "web" is a prefix and not a suffix, so the async lookup misses, and the sync table needs the
  // full name.
  auto web = reg.execute("web", Value::object());
  ASSERT_FALSE(web.ok());
  EXPECT_EQ(web.error(), ToolError::NotFound("web"));

  auto empty = reg.execute("", Value::object());  // every name ends with ""
  ASSERT_TRUE(empty.ok());
}

// execute blocks its caller, and here that caller is a coroutine already being driven by block_on.
// The tool needs a context of its own to finish its sleep, or the two would wait for each other.
TEST(ToolRegistry, ExecuteAsyncFromWorkerThread) {
  ToolRegistry reg;
  ASSERT_TRUE(reg.register_async(std::make_shared<AsyncEcho>("slow")).ok());
  std::optional<ToolResult> r;
  // The captures live in the closure and not in the coroutine frame. The closure is a temporary
  // that lasts until this full expression ends, which is after block_on has returned; a task kept
  // for later would refer to a dead closure.
  core::rt::block_on([&]() -> core::rt::Task<void> {
    r = reg.execute("slow", Value::object());
    // Without a co_return or co_await the lambda would not be a coroutine and would have no Task
    // to return.
    co_return;
  }());
  ASSERT_TRUE(r && r->ok());
}

// An exception in the tool doesn't reach the caller. The result channel closes without a value,
// and execute reports that, so the text "tool blew up" is absent from the error.
TEST(ToolRegistry, AsyncToolThatFailsGivesChannelError) {
  ToolRegistry reg;
  ASSERT_TRUE(reg.register_async(std::make_shared<AsyncEcho>("boom", true)).ok());
  auto r = reg.execute("boom", Value::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ToolError::Failed("Channel error: receiving on a closed channel"));
}

TEST(ToolRegistry, ExecuteSyncValidates) {
  ToolRegistry reg;
  // The pointer is kept so that the run counter can be read after the registry has taken its
  // share.
  auto plain = std::make_shared<EchoTool>("plain");
  ASSERT_TRUE(reg.register_tool(plain).ok());
  ASSERT_TRUE(reg.register_tool(std::make_shared<EchoTool>("str", J(R"({"type":"string"})"))).ok());
  ASSERT_TRUE(reg.register_tool(std::make_shared<EchoTool>("req", J(R"({"required":["a","b"]})"))).ok());

  // Even an empty schema requires an object as arguments. The refusal comes before the tool is
  // called, so runs stays 0 until the valid call raises it to 1.
  auto bad = reg.execute("plain", Value(5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Invalid input: args must be an object");
  EXPECT_EQ(plain->runs, 0);
  EXPECT_TRUE(reg.execute("plain", Value::object()).ok());
  EXPECT_EQ(plain->runs, 1);
  EXPECT_TRUE(reg.execute("str", Value(5)).ok());  // non-object schema type: no validation
  // This schema has no "type", yet its required list is applied: "b" is present, so the error
  // names "a".
  auto missing = reg.execute("req", J(R"({"b":1})"));
  EXPECT_EQ(missing.error(), ToolError::InvalidInput("missing required field: a"));
  auto absent = reg.execute("nope", Value::object());
  EXPECT_EQ(absent.error(), ToolError::NotFound("nope"));
  EXPECT_EQ(reg.execute("lain", Value::object()).error(), ToolError::NotFound("lain"));  // no suffix match
}

// Strings that read as numbers satisfy numeric types: "12", "-1.5e3", "Infinity" and "nan" pass,
// while " 1" and "1e" don't, as the whole text must parse. Unknown or non-string type names accept
// any value, and undeclared keys are ignored. Messages name the innermost field without its
// parents, so a bad "k" inside "o" is reported as 'k'; array items carry their index, so ["a",2]
// fails at 'xs[1]'.
TEST(Validator, Table) {
  using agent::tools::validator::validate_object;
  struct Case {
    const char* schema;
    const char* value;
    const char* error;  // nullptr: passes
  } cases[] = {
      {R"({})", R"(5)", "args must be an object"},
      {R"({})", R"({})", nullptr},
      {R"("not an object")", R"({"a":1})", nullptr},
      {R"({"required":["a","b"]})", R"({"b":1})", "missing required field: a"},
      {R"({"required":[1]})", R"({})", "invalid required field name"},
      {R"({"required":[]})", R"({})", nullptr},
      {R"({"required":"a"})", R"({})", nullptr},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":"12"})", nullptr},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":1.5})", nullptr},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"-1.5e3"})", nullptr},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"Infinity"})", nullptr},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"nan"})", nullptr},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":" 1"})", "field 'n' expected type number, got string"},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"1e"})", "field 'n' expected type number, got string"},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":"x"})", "field 'n' expected type integer, got string"},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":true})", "field 'n' expected type integer, got boolean"},
      {R"({"properties":{"n":{"type":"null"}}})", R"({"n":0})", "field 'n' expected type null, got number"},
      {R"({"properties":{"n":{"type":"boolean"}}})", R"({"n":null})", "field 'n' expected type boolean, got null"},
      {R"({"properties":{"n":{"type":"string"}}})", R"({"n":{}})", "field 'n' expected type string, got object"},
      {R"({"properties":{"n":{"type":"whatever"}}})", R"({"n":[]})", nullptr},
      {R"({"properties":{"n":{"type":7}}})", R"({"n":[]})", nullptr},
      {R"({"properties":{"xs":{"type":"array","items":{"type":"string"}}}})", R"({"xs":["a",2]})",
       "field 'xs[1]' expected type string, got number"},
      {R"({"properties":{"xs":{"type":"array"}}})", R"({"xs":"a"})", "field 'xs' expected type array, got string"},
      {R"({"properties":{"o":{"type":"object","required":["id"]}}})", R"({"o":{}})", "missing required field: id"},
      {R"({"properties":{"o":{"type":"object","properties":{"k":{"type":"string"}}}}})", R"({"o":{"k":1}})",
       "field 'k' expected type string, got number"},
      // ascending key order decides which failure is reported
      {R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", R"({"a":1,"b":2})",
       "field 'a' expected type string, got number"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"other":1})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_object(J(c.schema), J(c.value));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.schema << " " << c.value << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.schema << " " << c.value;
      // The validator's own error is a SchemaMismatch from agent::error; execute passes the same
      // text on as InvalidInput of the react error type.
      EXPECT_EQ(r.error(), agent::error::ToolError::SchemaMismatch(c.error)) << c.schema << " " << c.value;
    }
  }
}

}  // namespace
