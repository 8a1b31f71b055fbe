// Tool interfaces, tool errors and the engine's tool table.
#include <gtest/gtest.h>

#include "cpp/react/scripted_llm.hpp"
#include "react/tool/descriptor.hpp"
#include "react/tool/error.hpp"
#include "react/tool/registry.hpp"

namespace {

using namespace scripted;
using react::tool::registry::ToolRegistry;
using react::tool::registry::ToolVariant;

// Checks the tool layer without the engine loop: error texts, defaults of definitions and of both
// tool kinds, and how the registry finds, calls and replaces tools. The scripted tools write each
// input to a shared ToolLog that the test also holds, so calls and destructions can be counted
// after the registry has let a tool go. Calls are tasks: run waits for the result, while start
// lets one go on in the background.
TEST(EngineToolError, DisplayAndDebugTexts) {
  struct Case {
    ToolError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {ToolError::NotFound("foo"), "Tool not found: foo", R"(NotFound("foo"))"},
      {ToolError::Failed("boom"), "Tool execution failed: boom", R"(Failed("boom"))"},
      {ToolError::InvalidInput("x"), "Invalid input: x", R"(InvalidInput("x"))"},
      {ToolError::Failed("say \"hi\"\nbye"), "Tool execution failed: say \"hi\"\nbye", R"(Failed("say \"hi\"\nbye"))"},
      {ToolError::Failed("a\\b\t\r\x01"), "Tool execution failed: a\\b\t\r\x01", R"(Failed("a\\b\t\r\u{1}"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineToolDefinition, MadeFromNameAndDescriptionWithoutParameters) {
  auto def = ToolDefinition::make("x", "y");
  EXPECT_EQ(def.type, "function");
  EXPECT_EQ(def.name, "x");
  EXPECT_EQ(def.description, "y");
  EXPECT_FALSE(def.parameters.has_value());
}

TEST(EngineToolInterfaces, DefaultsOfBothKinds) {
  auto log = std::make_shared<ToolLog>();
  RecordingTool sync("s", log, echo());
  SlowTool async("a", log, Ms(0), echo());
  EXPECT_EQ(sync.category(), "builtin");
  // The default schema is an empty object, not null.
  EXPECT_EQ(sync.json_schema(), Value::object());
  EXPECT_FALSE(sync.is_skill());
  EXPECT_EQ(async.category(), "async");
  EXPECT_FALSE(async.is_skill());
  EXPECT_FALSE(async.supports_streaming());

  // A tool that does not override streaming answers with an ordinary error value, so callers check
  // the result as for any call.
  auto streamed = run(async.run_streaming(Value::object()));
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), ToolError::Failed("Streaming not supported"));
  EXPECT_EQ(streamed.error().display(), "Tool execution failed: Streaming not supported");
}

TEST(EngineToolRegistry, CallsSyncAndAsyncToolsAndReportsMissingOnes) {
  auto log = std::make_shared<ToolLog>();
  ToolRegistry registry;
  registry.register_tool(std::make_unique<RecordingTool>("sync", log, echo()));
  registry.register_tool(std::make_unique<SlowTool>("async", log, Ms(1), answer_with("done")));
  registry.register_tool(std::make_unique<RecordingTool>("bad", log, fail_with(ToolError::Failed("nope"))));

  auto r1 = run(registry.call("sync", Value{{"a", 1}}));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1.value(), (Value{{"a", 1}}));
  auto r2 = run(registry.call("async", Value{{"b", 2}}));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.value(), "done");
  auto r3 = run(registry.call("bad", Value::object()));
  ASSERT_FALSE(r3.ok());
  // The tool's own error comes back unchanged, not wrapped by the registry.
  EXPECT_EQ(r3.error(), ToolError::Failed("nope"));

  // Exact, case-sensitive lookup.
  auto missing = run(registry.call("Sync", Value::object()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Tool not found: Sync");
  EXPECT_EQ(missing.error().debug(), R"(NotFound("Sync"))");
  // Three entries for four calls: the failing tool logs its input before it fails, and the missing
  // name reached no tool.
  EXPECT_EQ(log->seen(), (std::vector<Value>{Value{{"a", 1}}, Value{{"b", 2}}, Value::object()}));
}

TEST(EngineToolRegistry, LastRegistrationWinsAndTheFirstToolIsDestroyed) {
  auto first = std::make_shared<ToolLog>();
  auto second = std::make_shared<ToolLog>();
  ToolRegistry registry;
  registry.register_tool(std::make_unique<RecordingTool>("t", first, answer_with(1)));
  registry.register_tool(std::make_unique<RecordingTool>("t", second, answer_with(2)));
  // The first tool goes as soon as its name is registered again, before any call.
  EXPECT_EQ(first->destroyed.load(), 1);
  EXPECT_EQ(registry.size(), 1u);
  auto r = run(registry.call("t", Value::object()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 2);
  EXPECT_TRUE(first->seen().empty());
}

// A call in progress keeps its tool alive when the entry is replaced, and the
// registration does not wait for the call.
TEST(EngineToolRegistry, ReplacingAToolWhileItRunsKeepsItAliveUntilItReturns) {
  auto slow = std::make_shared<ToolLog>();
  auto fresh = std::make_shared<ToolLog>();
  ToolRegistry registry;
  registry.register_tool(std::make_unique<SlowTool>("t", slow, Ms(200), answer_with("old")));
  auto running = start(registry.call("t", Value::object()));
  // The replacement must wait until the old tool is inside its call; made earlier, the lookup
  // could already find the new tool. The 200 ms delay keeps the call open meanwhile.
  ASSERT_TRUE(eventually([&] { return slow->seen().size() == 1; }));
  registry.register_tool(std::make_unique<RecordingTool>("t", fresh, answer_with("new")));
  EXPECT_EQ(slow->destroyed.load(), 0);
  auto out = core::rt::block_on(running.join());
  auto result = std::move(*std::move(out).get());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "old");
  // Polled rather than checked once, because the last hold on the old tool may be released shortly
  // after the join returns.
  EXPECT_TRUE(eventually([&] { return slow->destroyed.load() == 1; }));
  auto now = run(registry.call("t", Value::object()));
  EXPECT_EQ(now.value(), "new");
}

}  // namespace
