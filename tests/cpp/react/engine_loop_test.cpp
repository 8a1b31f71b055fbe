// The reason-and-act loop: steps, answers, tool calls, skills and app decisions.
#include <gtest/gtest.h>

#include "cpp/react/engine_harness.hpp"

namespace {

using namespace scripted;
using react::engine::BuilderError;
using react::engine::ReActEngineBuilder;

// A model name is set and the LLM left out, so the expected error text is tied to the missing LLM
// and to no other absent setting. The failure comes back as an error value from build().
TEST(EngineLoop, BuilderRequiresAnLlm) {
  ReActEngineBuilder<RecordingApp> b;
  auto built = b.model("m").build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display(), "LLM is required");
}

// Without a "Final Answer:" marker the whole content becomes the answer, and nothing is trimmed:
// the two leading spaces and the trailing newline come back as sent. One LLM step is enough, since
// such a reply ends the run.
TEST(EngineLoop, ContentWithoutMarkerIsTheAnswerAndIsRecordedTwice) {
  Harness<> h;
  h.llm->push(text_reply("  plain answer \n"));
  auto r = h.react("what?");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "  plain answer \n");
  // The first Assistant entry is the model's reply, the second the answer of the run. They are
  // equal here because no marker separates them; the next test shows them differing.
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:what?", "Assistant:  plain answer \n",
                                                     "Assistant:  plain answer \n"}));
  EXPECT_EQ(h.app().log->seen(),
            (std::vector<std::string>{"before_llm", "after_llm", "thought:  plain answer \n",
                                      "final:  plain answer \n"}));
}

TEST(EngineLoop, FinalAnswerMarkerIsExtractedAndTrimmed) {
  Harness<> h;
  // The text behind the marker is "  Paris \n", which trims to "Paris". The history keeps the
  // untouched reply first and then the extracted answer, so the reasoning before the marker isn't
  // lost from the session.
  const std::string content = "I looked it up. Final Answer:  Paris \n";
  h.llm->push(text_reply(content));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "Paris");
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", "Assistant:" + content, "Assistant:Paris"}));
}

TEST(EngineLoop, RequestModelPersonaAndLoadSkillToolReachTheClient) {
  Harness<> h;
  h.llm->push(text_reply("done"));
  ASSERT_TRUE(h.react("task", std::string("be brief")).ok());
  EXPECT_EQ(h.engine->model(), "vendor/model");
  auto seen = h.llm->recorded();
  ASSERT_EQ(seen.size(), 1u);
  // The persona travels beside the conversation, not inside it: the message list below holds the
  // user's task and no extra system entry.
  EXPECT_EQ(seen[0].persona, std::optional<std::string>("be brief"));
  EXPECT_EQ(seen[0].request.model, "vendor/model");
  EXPECT_EQ(describe(seen[0].messages), (std::vector<std::string>{"User:task"}));
  // The default harness runs tools such as echo and str when a reply names them, yet this request
  // advertises load_skill alone. Running a tool therefore doesn't depend on its being listed in
  // the request.
  ASSERT_EQ(seen[0].context.tools.size(), 1u);
  EXPECT_EQ(seen[0].context.tools[0], react::llm::types::load_skill_tool());
}

// With a limit of zero no step starts, so neither before_llm nor after_llm is logged. The user
// message is still recorded beforehand, and the empty answer still goes through the normal ending:
// one Assistant entry and one "final:" event.
TEST(EngineLoop, ZeroStepsAnswersEmptyWithoutCallingTheLlm) {
  Harness<> h([](auto& b) { b.max_steps(0); });
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
  EXPECT_EQ(h.llm->request_count(), 0u);
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", "Assistant:"}));
  EXPECT_EQ(h.app().log->seen(), (std::vector<std::string>{"final:"}));
}

// Running out of steps is not an error: the run succeeds with an empty answer, and callers have to
// tell that apart from a real reply themselves.
TEST(EngineLoop, StepLimitEndsWithEmptyAnswerWhenEveryReplyCallsTools) {
  Harness<> h([](auto& b) { b.max_steps(3); });
  // Five replies are queued for three steps, so the run is ended by the limit and not by the
  // script running dry. For i = 1 the reply is call c1 to echo with the arguments {"i":1}.
  for (int i = 0; i < 5; ++i) h.llm->push(tool_reply("c" + std::to_string(i), "echo", R"({"i":)" + std::to_string(i) + "}"));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
  EXPECT_EQ(h.llm->request_count(), 3u);
  EXPECT_EQ(h.engine->tool_runs(), 3u);
  EXPECT_EQ(h.messages().back(), "Assistant:");
  // One user message, a call and a result for each of the three steps, and the closing empty
  // answer: 1 + 6 + 1 = 8.
  EXPECT_EQ(h.messages().size(), 1u + 3 * 2 + 1);
  // Each call sees the results of the steps before it.
  auto seen = h.llm->recorded();
  // The third request carries 1 + 2 * 2 = 5 messages. Call c2 isn't among them, because it comes
  // from the reply to this very request.
  EXPECT_EQ(describe(seen[2].messages),
            (std::vector<std::string>{"User:hi", R"(Call:c0:echo:{"i":0})", R"(Result:c0:{"i":0})",
                                      R"(Call:c1:echo:{"i":1})", R"(Result:c1:{"i":1})"}));
}

TEST(EngineLoop, ReplyWithoutChoicesUsesAStepAndResendsTheSameConversation) {
  Harness<> h;
  // An empty choice list is neither an error nor an answer. It adds nothing to the history, which
  // is why the second request must describe the same messages as the first.
  h.llm->push(response({}));
  h.llm->push(text_reply("ok"));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "ok");
  auto seen = h.llm->recorded();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(describe(seen[0].messages), describe(seen[1].messages));
}

TEST(EngineLoop, ToolCallsWithFinishReasonStopEndTheRunAfterTheTools) {
  Harness<> h;
  // The finish reason "stop" ends the run even though tools were called, so no second reply is
  // queued. Both tools run first, in the order of the reply, and each result directly follows its
  // own call. The content beside the calls is dropped: it becomes neither the answer nor a
  // message.
  h.llm->push(response({choice("ignored text", "stop",
                               std::vector<Call>{{"a", "echo", R"({"x":1})"}, {"b", "str", "{}"}})}));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "");
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", R"(Call:a:echo:{"x":1})", R"(Result:a:{"x":1})",
                                                     "Call:b:str:{}", R"(Result:b:"ok")", "Assistant:"}));
}

TEST(EngineLoop, ContentOfLaterChoicesIsIgnoredOnceAToolWasCalled) {
  Harness<> h;
  // Choice 0 calls a tool and choice 1 carries text. If that text were handled like an ordinary
  // reply, it would end the run as the answer; instead the tool result leads to a second request,
  // whose reply is "final".
  h.llm->push(response({choice(std::nullopt, "tool_calls", std::vector<Call>{{"a", "echo", "{}"}}, 0),
                        choice("second choice text", std::nullopt, std::nullopt, 1)}));
  h.llm->push(text_reply("final"));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "final");
  EXPECT_EQ(h.llm->request_count(), 2u);
  for (const auto& m : h.messages()) EXPECT_EQ(m.find("second choice text"), std::string::npos);
}

TEST(EngineLoop, ToolResultTextsShownToTheModel) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    std::string result;  // the tool-result message
  };
  // Echo returns its arguments, so its rows show what the tool received: empty, malformed and
  // absent arguments all turn into {}. Results are shown as JSON, hence the quotes around "ok". An
  // unknown or failing tool gives the model an error text, and the run goes on. A call without a
  // name is looked up under the empty string, giving NotFound("").
  const std::vector<Case> cases = {
      {"echo", R"({"k":"v"})", R"(Result:id:{"k":"v"})"},
      {"echo", "", "Result:id:{}"},
      {"echo", "not json", "Result:id:{}"},
      {"echo", std::nullopt, "Result:id:{}"},
      {"str", "{}", R"(Result:id:"ok")"},
      {"foo", "{}", R"x(Result:id:Error: Err(ToolError("NotFound(\"foo\")")))x"},
      {std::nullopt, "{}", R"x(Result:id:Error: Err(ToolError("NotFound(\"\")")))x"},
      {"fail", "{}", R"x(Result:id:Error: Err(ToolError("Failed(\"boom\")")))x"},
      {"slow", "{}", R"(Result:id:{"slow":true})"},
  };
  for (const auto& c : cases) {
    Harness<> h;
    h.llm->push(response({choice(std::nullopt, "tool_calls", std::vector<Call>{{"id", c.name, c.arguments}})}));
    h.llm->push(text_reply("end"));
    auto r = h.react();
    ASSERT_TRUE(r.ok()) << c.result;
    auto msgs = h.messages();
    ASSERT_GE(msgs.size(), 3u);
    // Index 0 is the user message, 1 the call and 2 its result; the size check above keeps this
    // access in range.
    EXPECT_EQ(msgs[2], c.result) << c.name.value_or("<none>") << " " << c.arguments.value_or("<none>");
    // The counter covers attempts, not successes: the unknown, nameless and failing tools count as
    // one run too.
    EXPECT_EQ(h.engine->tool_runs(), 1u);
  }
}

// The first load runs the tool and returns its JSON. The second is answered from the cache with a
// plain text that repeats the directory and instructions and tells the model to stop loading.
TEST(EngineLoop, LoadedSkillIsServedFromTheCacheTheSecondTime) {
  Harness<> h;
  h.llm->push(tool_reply("1", "load_skill", R"({"name":"pdf"})"));
  h.llm->push(tool_reply("2", "load_skill", R"({"name":"pdf"})"));
  h.llm->push(text_reply("done"));
  ASSERT_TRUE(h.react().ok());
  auto msgs = h.messages();
  EXPECT_EQ(msgs[2], R"(Result:1:{"instructions":"do pdf","name":"pdf","skill_dir":"/skills/pdf"})");
  // The repeated call is recorded like any other, so its result at index 4 still has a matching
  // call in front of it.
  EXPECT_EQ(msgs[3], R"(Call:2:load_skill:{"name":"pdf"})");
  EXPECT_EQ(msgs[4],
            "Result:2:Skill 'pdf' is already loaded. DO NOT call load_skill again. Use the skill instructions below "
            "to answer the user's question directly.\n\nskill_dir: /skills/pdf\n\ndo pdf");
  // A cache hit bypasses the tool itself, the run counter and the app's before_tool hook, so each
  // of them has seen just one of the two calls.
  EXPECT_EQ(h.tools->seen().size(), 1u);
  EXPECT_EQ(h.engine->tool_runs(), 1u);
  auto events = h.app().log->seen();
  EXPECT_EQ(std::count(events.begin(), events.end(), "before_tool:load_skill"), 1);
}

// Nothing is stored for this skill, so the second identical call reaches the tool again. A cached
// entry without instructions would give the model nothing to work with in place of the tool's
// result.
TEST(EngineLoop, SkillWithoutInstructionsIsNeverCached) {
  Harness<> h;
  h.llm->push(tool_reply("1", "load_skill", R"({"name":"empty"})"));
  h.llm->push(tool_reply("2", "load_skill", R"({"name":"empty"})"));
  h.llm->push(text_reply("done"));
  ASSERT_TRUE(h.react().ok());
  EXPECT_EQ(h.tools->seen().size(), 2u);
  EXPECT_EQ(h.engine->skill_cache()->size(), 0u);
}

TEST(EngineLoop, UsageRecordsSetTheCountersAndRepliesWithoutUsageLeaveThem) {
  Harness<> h;
  h.llm->push(response({choice(std::nullopt, "tool_calls", std::vector<Call>{{"a", "echo", "{}"}})},
                       usage(10, 5, 99)));
  h.llm->push(text_reply("done"));
  ASSERT_TRUE(h.react().ok());
  // Two replies arrive but just the first has a usage record, so the call counter stands at 1. The
  // token fields describe that last record and are not cleared by the reply that lacks one.
  EXPECT_EQ(h.engine->llm_calls(), 1u);
  EXPECT_EQ(h.engine->last_prompt_tokens(), 10u);
  EXPECT_EQ(h.engine->last_completion_tokens(), 5u);
  EXPECT_EQ(h.engine->last_total_tokens(), 15u);  // the sum, not the reply's total
}

TEST(EngineLoop, UsageSumSaturates) {
  Harness<> h;
  // 4,000,000,000 + 4,000,000,000 is 8,000,000,000, beyond the 32-bit maximum. The sum has to stop
  // at 4,294,967,295; wrapping would give 3,705,032,704, a plausible but false count.
  h.llm->push(response({choice("x", "stop")}, usage(4'000'000'000u, 4'000'000'000u, 0)));
  ASSERT_TRUE(h.react().ok());
  EXPECT_EQ(h.engine->last_total_tokens(), 4'294'967'295u);
}

// The app's decisions at the three points that may stop a run.
TEST(EngineLoop, AppDecisionsStopTheRunWithThePointsTexts) {
  enum Point { BeforeLlm, BeforeTool, AfterTool };
  struct Case {
    Point point;
    HookDecision decision;
    std::string error;
    std::vector<std::string> session;
  };
  const std::vector<std::string> user = {"User:hi"};
  // Stopping at the second call leaves just the first call and its result. Call b is absent even
  // when the decision falls after its tool ran, so the session holds no call without a result. No
  // closing Assistant entry is added either.
  const std::vector<std::string> recorded_first = {"User:hi", "Call:a:echo:{}", "Result:a:{}"};
  // Abort yields a fixed text naming the point, while Error passes on its own message. Both get
  // the prefix "Hook abort: ".
  const std::vector<Case> cases = {
      {BeforeLlm, HookDecision::Abort(), "Hook abort: before_llm_call aborted", user},
      {BeforeLlm, HookDecision::Error("no llm"), "Hook abort: no llm", user},
      {BeforeTool, HookDecision::Abort(), "Hook abort: before_tool_call aborted", recorded_first},
      {BeforeTool, HookDecision::Error("no tool"), "Hook abort: no tool", recorded_first},
      {AfterTool, HookDecision::Abort(), "Hook abort: after_tool_call aborted", recorded_first},
      {AfterTool, HookDecision::Error("bad result"), "Hook abort: bad result", recorded_first},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    // The hooks capture this counter and c by reference; both outlive the h.react() call below,
    // which is where the hooks run.
    int tool_calls = 0;
    // Let the first tool call through; stop at the second.
    switch (c.point) {
      case BeforeLlm: app.log->before_llm = [&](LlmRequest&) { return c.decision; }; break;
      case BeforeTool:
        app.log->before_tool = [&](const std::string&, Value&) {
          return ++tool_calls == 2 ? c.decision : HookDecision::Continue();
        };
        break;
      case AfterTool:
        app.log->after_tool = [&](const std::string&, ToolOutcome&) {
          return ++tool_calls == 2 ? c.decision : HookDecision::Continue();
        };
        break;
    }
    Harness<> h({}, app);
    // Both calls sit in one reply, so the second is reached within the first step. That is why the
    // tool cases expect one request and the before_llm case none.
    h.llm->push(response({choice(std::nullopt, "tool_calls", std::vector<Call>{{"a", "echo", "{}"}, {"b", "echo", "{}"}})}));
    auto r = h.react();
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(h.messages(), c.session) << c.error;
    EXPECT_EQ(h.llm->request_count(), c.point == BeforeLlm ? 0u : 1u);
  }
}

TEST(EngineLoop, AppRewritesRequestRepliesArgumentsAndResults) {
  RecordingApp app;
  // The prefix is put on whatever name the request already holds, so a change kept between steps
  // shows up as a doubled prefix.
  app.log->before_llm = [](LlmRequest& r) {
    r.model = "rewritten/" + r.model;
    return HookDecision::Continue();
  };
  app.log->after_llm = [](oac::ChatCompletionResponse& reply) {
    for (auto& c : reply.choices) {
      // Content is optional, as in a reply made of tool calls, so it is tested before being
      // dereferenced.
      if (c.message.content) c.message.content = "[" + *c.message.content + "]";
    }
  };
  app.log->before_tool = [](const std::string&, Value& args) {
    args["added"] = true;
    return HookDecision::Continue();
  };
  app.log->after_tool = [](const std::string&, ToolOutcome& out) {
    out = ToolOutcome(Value("replaced"));
    return HookDecision::Continue();
  };
  Harness<> h({}, app);
  h.llm->push(tool_reply("a", "echo", R"({"x":1})"));
  h.llm->push(text_reply("answer"));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "[answer]");
  // The tool receives the arguments after the hook changed them. The history below records the
  // same changed arguments, the replaced result and the bracketed text, so the session matches
  // what was really run and answered.
  EXPECT_EQ(h.tools->seen(), (std::vector<Value>{Value{{"added", true}, {"x", 1}}}));
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", R"(Call:a:echo:{"added":true,"x":1})",
                                                     R"(Result:a:"replaced")", "Assistant:[answer]",
                                                     "Assistant:[answer]"}));
  // The change of the request stays for the next step (applied once more there).
  auto seen = h.llm->recorded();
  EXPECT_EQ(seen[0].request.model, "rewritten/vendor/model");
  EXPECT_EQ(seen[1].request.model, "rewritten/rewritten/vendor/model");
}

}  // namespace
