// Tool interfaces, tool errors and the engine's tool table.
#include <gtest/gtest.h>

#include "cpp/react/scripted_llm.hpp"
#include "react/tool/debug_text.hpp"
#include "react/tool/descriptor.hpp"
#include "react/tool/error.hpp"
#include "react/tool/registry.hpp"

namespace {

using namespace scripted;
using react::tool::registry::ToolRegistry;
using react::tool::registry::ToolVariant;

TEST(EngineToolError, DisplayAndDebugTexts) {
  struct Case {
    ToolError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {ToolError::not_found("foo"), "Tool not found: foo", R"(NotFound("foo"))"},
      {ToolError::failed("boom"), "Tool execution failed: boom", R"(Failed("boom"))"},
      {ToolError::invalid_input("x"), "Invalid input: x", R"(InvalidInput("x"))"},
      {ToolError::failed("say \"hi\"\nbye"), "Tool execution failed: say \"hi\"\nbye", R"(Failed("say \"hi\"\nbye"))"},
      {ToolError::failed("a\\b\t\r\x01"), "Tool execution failed: a\\b\t\r\x01", R"(Failed("a\\b\t\r\u{1}"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineToolError, DebugQuoteKeepsPrintableUnicodeAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"héllo 世界 🎉", "\"héllo 世界 🎉\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x7f", "\"\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},        // zero-width space
      {"\xc2\xa0", "\"\\u{a0}\""},              // no-break space
      {"\xff", "\"\\u{fffd}\""},                // not UTF-8
      {"\xe0\xa6\x81", "\"\\u{981}\""},          // Mn, Bengali candrabindu
      {"\xe0\xac\xbe", "\"\\u{b3e}\""},          // Mc, Oriya vowel sign aa
      {"\xe2\x83\x9d", "\"\\u{20dd}\""},         // Me, enclosing circle
      {"\xf0\x91\x82\xbd", "\"\\u{110bd}\""},    // Cf, Kaithi number sign
      {"\xf0\x93\x90\xb0", "\"\\u{13430}\""},    // Cf, hieroglyph format control
      {"\xcd\xb8", "\"\\u{378}\""},              // unassigned
      {"\xe2\x80\xa8", "\"\\u{2028}\""},         // line separator
      {"\xe3\x80\x80", "\"\\u{3000}\""},         // ideographic space
      {"\xf4\x8f\xbf\xbd", "\"\\u{10fffd}\""},   // private use
      {"\xef\xbf\xbd \xf0\x9f\x98\x80", "\"\xef\xbf\xbd \xf0\x9f\x98\x80\""},  // printable symbols stay
  };
  for (const auto& c : cases) EXPECT_EQ(react::tool::debug_quote(c.in), c.out) << c.in;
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
  EXPECT_EQ(sync.json_schema(), Value::object());
  EXPECT_FALSE(sync.is_skill());
  EXPECT_EQ(async.category(), "async");
  EXPECT_FALSE(async.is_skill());
  EXPECT_FALSE(async.supports_streaming());

  auto streamed = run(async.run_streaming(Value::object()));
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error(), ToolError::failed("Streaming not supported"));
  EXPECT_EQ(streamed.error().display(), "Tool execution failed: Streaming not supported");
}

TEST(EngineToolRegistry, CallsSyncAndAsyncToolsAndReportsMissingOnes) {
  auto log = std::make_shared<ToolLog>();
  ToolRegistry registry;
  registry.register_tool(std::make_unique<RecordingTool>("sync", log, echo()));
  registry.register_tool(std::make_unique<SlowTool>("async", log, Ms(1), answer_with("done")));
  registry.register_tool(std::make_unique<RecordingTool>("bad", log, fail_with(ToolError::failed("nope"))));

  auto r1 = run(registry.call("sync", Value{{"a", 1}}));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1.value(), (Value{{"a", 1}}));
  auto r2 = run(registry.call("async", Value{{"b", 2}}));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.value(), "done");
  auto r3 = run(registry.call("bad", Value::object()));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), ToolError::failed("nope"));

  // Exact, case-sensitive lookup.
  auto missing = run(registry.call("Sync", Value::object()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Tool not found: Sync");
  EXPECT_EQ(missing.error().debug(), R"(NotFound("Sync"))");
  EXPECT_EQ(log->seen(), (std::vector<Value>{Value{{"a", 1}}, Value{{"b", 2}}, Value::object()}));
}

TEST(EngineToolRegistry, LastRegistrationWinsAndTheFirstToolIsDestroyed) {
  auto first = std::make_shared<ToolLog>();
  auto second = std::make_shared<ToolLog>();
  ToolRegistry registry;
  registry.register_tool(std::make_unique<RecordingTool>("t", first, answer_with(1)));
  registry.register_tool(std::make_unique<RecordingTool>("t", second, answer_with(2)));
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
  ASSERT_TRUE(eventually([&] { return slow->seen().size() == 1; }));
  registry.register_tool(std::make_unique<RecordingTool>("t", fresh, answer_with("new")));
  EXPECT_EQ(slow->destroyed.load(), 0);
  auto out = core::rt::block_on(running.join());
  auto result = std::move(*std::move(out).get());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), "old");
  EXPECT_TRUE(eventually([&] { return slow->destroyed.load() == 1; }));
  auto now = run(registry.call("t", Value::object()));
  EXPECT_EQ(now.value(), "new");
}

}  // namespace
