// An agent made from settings against a local chat-completions server: a full
// run with a skill load and a shell tool call, a streamed run, and the vendor
// chosen by the model's prefix.
#include <gtest/gtest.h>

#include "agent/tools/bash.hpp"
#include "agent_support.hpp"
#include "chat_replies.hpp"
#include "fixtures/chat_server.hpp"
#include "temp_dir.hpp"

namespace {

using namespace agent_test;
using agent::agent::agentic::AgentSettings;
using agent::agent::agentic::AgentStream;
using agent::agent::agentic::create_agent;
using fixtures::ChatServer;
using fixtures::sse;
using react::llm::response::StreamToken;
using react::llm::types::Content;
using react::llm::types::LlmMessage;

// The default model name carries no vendor prefix, so the tests expect it in the request body
// exactly as given here.
AgentSettings settings(const ChatServer& server, std::string model = "gpt-test") {
  return local_settings(server.base_url(), "e2e", std::move(model));
}

TEST(AgentEndToEnd, SkillLoadToolCallAndStream) {
  TempDir dir;
  dir.write("skills/greet/SKILL.md", "---\nname: greet\ndescription: How to greet\n---\nSay hello warmly.");
  ChatServer server;
  // The counter picks the reply by order of arrival: 0 asks for load_skill, 1 for shell, 2 gives
  // the final answer, and 3 or later gets a stream. It is atomic so that the handler may run on a
  // thread other than the test's.
  std::atomic<int> n{0};
  server.on_request([&](const fixtures::RecordedRequest& req) {
    int i = n++;
    if (i == 0) return fixtures::reply(200, tool_call_reply("call_1", "load_skill", R"({"name":"greet"})"));
    if (i == 1) return fixtures::reply(200, tool_call_reply("call_2", "shell", R"({"command":"echo from-shell"})"));
    if (i == 2) return fixtures::reply(200, reply_json(R"({"role":"assistant","content":"Final Answer: hello"})", "stop"));
    // The text is cut in the middle of a word, "Hel" and "lo!", so the test can tell whether the
    // pieces are joined. The last chunk has an empty delta and only carries the finish reason.
    return fixtures::stream({sse(chunk(R"({"role":"assistant","content":"Hel"})")), sse(chunk(R"({"content":"lo!"})")),
                             sse(chunk(R"({})", R"(,"finish_reason":"stop")")), "data: [DONE]\n\n"});
  });

  Agent a = create_agent(settings(server));
  // The tool must be registered as "shell", because the second scripted reply calls it by that
  // name.
  ASSERT_TRUE(a.try_add_tool(std::make_shared<agent::tools::bash::BashTool>("shell", std::nullopt)).ok());
  ASSERT_TRUE(a.register_skills_from_dir(dir / "skills").ok());

  auto answer = run(a.react(Content("greet me")));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(*answer, "hello");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer sk-local"));
  auto first = Value::parse(reqs[0].body);
  EXPECT_EQ(first["model"], "gpt-test");
  bool has_shell = false, has_load_skill = false;
  // The flags add up over the whole list, so the order of the tools does not matter.
  for (const auto& t : first["tools"]) {
    has_shell |= t["function"]["name"] == "shell";
    has_load_skill |= t["function"]["name"] == "load_skill";
  }
  EXPECT_TRUE(has_shell && has_load_skill);
  EXPECT_NE(reqs[0].body.find("greet"), std::string::npos);  // the skill is listed in the prompt

  // the second request carries the skill's instructions, the third the shell output
  EXPECT_NE(reqs[1].body.find("Say hello warmly."), std::string::npos);
  EXPECT_NE(reqs[2].body.find("from-shell"), std::string::npos);

  auto msgs = messages_of(a);
  // One user message, two pairs of tool call and result, the model's text "Final Answer: hello"
  // and the extracted "hello" make 1 + 4 + 2 = 7. The shell result is therefore at index 4.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[0], LlmMessage::user("greet me"));
  auto* result = msgs[4].get_if<LlmMessage::ToolResult>();
  ASSERT_NE(result, nullptr);
  auto shell = Value::parse(result->content);
  EXPECT_EQ(shell["stdout"], "from-shell\n");
  EXPECT_EQ(shell["exit_code"], 0);

  // a streamed run on the same agent, polled to its end
  AgentStream stream = a.stream(Content("again"));
  std::string text;
  bool done = false;
  // The coroutine reaches the locals through the closure, so both must outlive it; block_on below
  // finishes before either goes away. The loop bound caps the number of items pulled.
  auto pull = [&]() -> core::rt::Task<void> {
    for (int i = 0; i < 100; ++i) {
      auto item = co_await stream.next();
      if (!item) break;
      // An error item is reported as a failure, but pulling goes on so that the stream still
      // reaches its end.
      if (!item->ok()) {
        ADD_FAILURE() << item->error().display();
        continue;
      }
      if (auto* t = item->value().get_if<StreamToken::Text>()) text += t->text;
      if (item->value().is<StreamToken::Done>()) done = true;
    }
  };
  core::rt::block_on(pull());
  EXPECT_EQ(text, "Hello!");
  EXPECT_TRUE(done);
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(Value::parse(server.requests()[3].body)["stream"], true);
  msgs = messages_of(a);
  // A streamed run adds just the user message and the joined text, 7 + 2 = 9, while the react run
  // above stored its answer in two forms.
  ASSERT_EQ(msgs.size(), 9u);
  EXPECT_EQ(msgs[7], LlmMessage::user("again"));
  EXPECT_EQ(msgs[8], LlmMessage::assistant("Hello!"));
}

TEST(AgentEndToEnd, VendorByModelPrefix) {
  struct Case {
    std::string model;
    std::string sent;
  } cases[] = {
      {"gpt-4", "gpt-4"},
      {"custom/x", "custom/x"},  // not a vendor key: sent whole
      {"meta-llama/llama-3-8b-instruct", "meta-llama/llama-3-8b-instruct"},
      {"openai/gpt-4o-mini", "gpt-4o-mini"},
      {"openrouter/meta-llama/llama-3-70b", "meta-llama/llama-3-70b"},
      {"nvidia/some-model", "some-model"},
  };
  // A new server for each case keeps the request count at 1 and makes request 0 belong to that
  // case.
  for (const auto& c : cases) {
    ChatServer server;
    server.always(fixtures::reply(200, reply_json(R"({"role":"assistant","content":"ok"})", "stop")));
    Agent a = create_agent(settings(server, c.model));
    // The config keeps the full name, prefix included; only the request body is shortened, and by
    // the first segment alone.
    EXPECT_EQ(a.config().model, c.model);
    auto r = run(a.react(Content("q")));
    ASSERT_TRUE(r.ok()) << c.model << ": " << r.error().display();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(Value::parse(server.requests()[0].body)["model"], c.sent) << c.model;
  }
}

}  // namespace
