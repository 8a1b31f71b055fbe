#include <gtest/gtest.h>

#include "agent/tools/bash.hpp"
#include "temp_dir.hpp"

namespace {

using agent::tools::bash::BashTool;
using core::json::Value;

Value cmd(const std::string& c) { return Value::object({{"command", c}}); }

TEST(BashTool, Describes) {
  BashTool tool("bash", std::nullopt);
  EXPECT_EQ(tool.name(), "bash");
  EXPECT_EQ(tool.description(), "Execute shell commands with streaming output and exit code propagation");
  EXPECT_EQ(tool.category(), "system");
  EXPECT_EQ(tool.json_schema(), Value::object());
  EXPECT_FALSE(tool.is_skill());
  auto def = tool.to_openai_definition();
  EXPECT_EQ(def.name, "bash");
  EXPECT_FALSE(def.parameters.has_value());
}

TEST(BashTool, RunsCommands) {
  BashTool tool("bash", std::nullopt);
  struct Case {
    std::string command;
    std::string out, err;
    int code;
  } cases[] = {
      {"echo hi", "hi\n", "", 0},
      {"exit 3", "", "", 3},
      {"echo oops >&2; exit 1", "", "oops\n", 1},
      {"kill -9 $$", "", "", -1},   // ended by a signal
      {"kill -TERM $$", "", "", -1},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", "", 0},  // invalid UTF-8 replaced
      {"cat", "", "", 0},                                // stdin is the null device
      {"rm -rf /nonexistent-tvko-dir", "", "", 0},       // no screens without a root
  };
  for (const auto& c : cases) {
    auto r = tool.run(cmd(c.command));
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error().display();
    EXPECT_EQ((*r)["stdout"], c.out) << c.command;
    EXPECT_EQ((*r)["stderr"], c.err) << c.command;
    EXPECT_EQ((*r)["exit_code"], c.code) << c.command;
    EXPECT_EQ((*r)["success"], c.code == 0) << c.command;
  }
}

TEST(BashTool, LargeOutputOnBothStreams) {
  // Both pipes are drained together, so neither can fill up and stall the child.
  BashTool tool("bash", std::nullopt);
  auto r = tool.run(cmd("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["stdout"].get<std::string>().size(), 300000u);
  EXPECT_EQ((*r)["stderr"].get<std::string>().size(), 300000u);
}

TEST(BashTool, MissingCommand) {
  BashTool tool("bash", std::nullopt);
  for (const Value& args : {Value::object(), Value::object({{"command", 5}}), Value(5), Value("echo hi"),
                            Value(nullptr)}) {
    auto r = tool.run(args);
    ASSERT_FALSE(r.ok()) << args.dump();
    EXPECT_EQ(r.error().display(), "Tool execution failed: Missing required field: command");
  }
}

TEST(BashTool, ScreensWithWorkspaceRoot) {
  agent_test::TempDir dir;
  BashTool tool("bash", dir.path());
  const std::string destructive = "Tool execution failed: Destructive command blocked by security policy";
  const std::string elevated = "Tool execution failed: Elevated privilege command blocked by security policy";
  struct Case {
    const char* command;
    std::string want;
  } cases[] = {
      {"RM -RF build", destructive},
      {"sudo ls", elevated},
      {"sudo rm -rf x", destructive},  // the destructive list is tried first
      {"echo information", destructive},
      {"ls model files", destructive},
      {"KILLALL x", elevated},
      {"\xE2\x84\xAAill -9 1", elevated},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    auto r = tool.run(cmd(c.command));
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().display(), c.want) << c.command;
  }
  auto ok = tool.run(cmd("echo fine"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["stdout"], "fine\n");
}

TEST(BashTool, InheritsWorkingDirectory) {
  agent_test::TempDir dir;
  BashTool tool("bash", dir.path());
  auto r = tool.run(cmd("pwd"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["stdout"], std::filesystem::current_path().string() + "\n");
}

TEST(BashTool, ChildRunsInItsOwnProcessGroup) {
  BashTool tool("bash", std::nullopt);
  auto r = tool.run(cmd("test \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" && echo own"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["stdout"], "own\n");
}

}  // namespace
