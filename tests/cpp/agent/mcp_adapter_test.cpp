// An MCP tool run through the agent's synchronous tool interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/mcp/adapter.hpp"
#include "mcp_support.hpp"
#include "temp_dir.hpp"

namespace {

using agent::mcp::adapter::McpToolAdapter;
using agent::mcp::client::McpClient;
using core::json::Value;
using mcp_test::run;

using mcp_test::json;

std::shared_ptr<McpClient> python_server() {
  auto c = run(McpClient::spawn(mcp_test::venv_python(),
                                {"-W", "ignore", (mcp_test::fixtures() / "mcp_server.py").string(), "stdio"}));
  if (!c.ok()) throw std::runtime_error(c.error().display());
  if (!run(c.value()->initialize()).ok()) throw std::runtime_error("handshake failed");
  return c.value();
}

TEST(McpAdapter, DescribesTheToolWithItsPrefixedName) {
  McpToolAdapter tool("fs_read_file", "read_file", "", McpClient::connect_http("http://127.0.0.1:9"));
  EXPECT_EQ(tool.name(), "fs_read_file");
  EXPECT_EQ(tool.description(), "");
  EXPECT_EQ(tool.category(), "builtin");
  EXPECT_EQ(tool.json_schema(), Value::object());
  EXPECT_FALSE(tool.is_skill());
  auto def = tool.to_openai_definition();
  EXPECT_EQ(def.type, "function");
  EXPECT_EQ(def.name, "fs_read_file");
  EXPECT_FALSE(def.parameters.has_value());

  // The input schema the server listed is offered to the model, while the
  // arguments stay unchecked (the server decides).
  const Value schema = Value::object({{"type", "object"}, {"required", {"path"}}});
  McpToolAdapter listed("fs_read_file", "read_file", "", McpClient::connect_http("http://127.0.0.1:9"), schema);
  EXPECT_EQ(listed.to_openai_definition().parameters, std::optional<Value>(schema));
  EXPECT_EQ(listed.json_schema(), Value::object());
}

TEST(McpAdapter, RunsToolsOfARealServer) {
  auto client = python_server();
  McpToolAdapter echo("srv_echo", "echo", "Echo the text back", client);
  auto r = echo.run(json(R"({"text":"hi"})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["content"][0]["text"], "hi");  // the whole result object
  EXPECT_EQ((*r)["isError"], false);

  McpToolAdapter fail("srv_fail", "fail", "", client);
  auto f = fail.run(json(R"({"message":"boom"})"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().display(), "Tool execution failed: Protocol error: Error executing tool fail: boom");

  // Arguments that break the schema reach the server unchanged; it decides.
  McpToolAdapter add("srv_add", "add", "", client);
  auto bad = add.run(json(R"(["not","an","object"])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("Tool execution failed: ", 0), 0u);

  // Runs from several threads at once, and from a runtime worker, all finish.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto out = add.run(Value{{"a", i}, {"b", 1}});
      if (out.ok() && (*out)["content"][0]["text"] == std::to_string(i + 1)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  auto on_worker = [](McpToolAdapter* tool) -> core::rt::Task<bool> {
    co_return tool->run(Value{{"a", 2}, {"b", 2}}).ok();
  };
  EXPECT_TRUE(core::rt::block_on(on_worker(&add)));
}

TEST(McpAdapter, ReportsADeadServer) {
  agent_test::TempDir dir;
  auto script = dir.write("script.json", R"({"replies":{"tools/call":["!exit 2"]}})");
  auto client = run(McpClient::spawn("python3", {(mcp_test::fixtures() / "mcp_fake_stdio.py").string(), script.string()}));
  ASSERT_TRUE(client.ok());
  McpToolAdapter tool("x_t", "t", "", client.value());
  auto r = tool.run(Value::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("Tool execution failed: Transport error: IO error: ", 0), 0u)
      << r.error().display();
  auto again = tool.run(Value::object());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display().rfind("Tool execution failed: Transport error: ", 0), 0u);
}

TEST(McpAdapter, ACancelledRunLetsGoOfTheServer) {
  // The server records the calls that reach it.
  agent_test::TempDir dir;
  const auto record = dir / "calls.txt";
  ::setenv("MCP_RECORD", record.c_str(), 1);
  auto client = python_server();
  ::unsetenv("MCP_RECORD");
  auto nap = std::make_shared<McpToolAdapter>("srv_nap", "nap", "", client);
  McpToolAdapter echo("srv_echo", "echo", "", client);

  // A run cancelled while its call naps on the server returns at once; the
  // next call is answered without waiting for the nap.
  auto token = std::make_shared<core::rt::CancelToken>();
  std::packaged_task<react::tool::registry::ToolResult()> job([nap, token] {
    core::rt::CancelToken::Scope scope(token.get());
    return nap->run(json(R"({"seconds":60})"));
  });
  auto napped = job.get_future();
  std::thread(std::move(job)).detach();  // a run that never returns fails the test, not the process
  for (int i = 0; i < 3000 && dir.read("calls.txt").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(dir.read("calls.txt"), "nap\n");
  token->cancel();
  ASSERT_EQ(napped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = napped.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Tool execution failed: Tool call cancelled");
  auto after = echo.run(json(R"({"text":"after"})"));
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ((*after)["content"][0]["text"], "after");

  // A run whose job is cancelled already sends nothing.
  core::rt::CancelToken cancelled;
  cancelled.cancel();
  core::rt::CancelToken::Scope scope(&cancelled);
  auto never = echo.run(json(R"({"text":"never"})"));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(dir.read("calls.txt"), "nap\necho\n");
}

}  // namespace
