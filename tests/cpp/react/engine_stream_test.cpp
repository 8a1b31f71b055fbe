// The streaming loop: tokens handed on as they come, tools run as their calls
// arrive, no step limit, and the pull discipline of the stream.
#include <gtest/gtest.h>

#include <regex>

#include "cpp/react/engine_harness.hpp"

namespace {

using namespace scripted;
using react::engine::ReactStream;

// Runs the engine's streaming loop against a scripted model and compares plain strings: stream
// items, session messages and hook events are each flattened to text. A test queues one script per
// expected model reply on the harness, stream_run opens a stream and drain pulls it item by item,
// and the harness is inspected afterwards. Scripts must be queued before the pull that needs them,
// and an item's error is looked at first because only a good item has a token to read.
std::string describe_item(const ReactStream<RecordingApp>::Item& item) {
  if (!item.ok()) return "error:" + item.error().display();
  const auto& t = item.value();
  if (auto* x = t.get_if<StreamToken::Text>()) return "text:" + x->text;
  if (auto* x = t.get_if<StreamToken::Thinking>()) return "thinking:" + x->text;
  if (auto* x = t.get_if<StreamToken::ToolCall>()) {
    // The placeholder keeps a missing id apart from an empty one: the item still shows the token
    // as the model sent it, even where the session gets a generated id.
    return "tool:" + x->id.value_or("<none>") + ":" + x->name + ":" + core::json::to_string(x->args);
  }
  if (auto* x = t.get_if<StreamToken::Usage>()) {
    return "usage:" + std::to_string(x->usage.prompt_tokens) + "/" + std::to_string(x->usage.completion_tokens);
  }
  if (t.is<StreamToken::Done>()) return "done";
  // Whatever no branch above recognises ends up as "stopped", so a new token kind needs its own
  // branch or it will pass for a stop.
  return "stopped";
}

struct Streamed {
  std::vector<std::string> items;
};

// The stream is taken by reference and must outlive the task. An error item does not end the loop,
// so tests can see what follows it; the limit bounds a stream that would go on by itself.
core::rt::Task<Streamed> drain(ReactStream<RecordingApp>& stream, std::size_t limit = 100) {
  Streamed out;
  while (out.items.size() < limit) {
    auto item = co_await stream.next();
    if (!item) break;
    out.items.push_back(describe_item(*item));
  }
  co_return out;
}

// The stream lives in this frame, which is enough because run returns only with the drained
// result. Session and context belong to the harness, so a second call continues the same
// conversation.
Streamed stream_run(Harness<>& h, std::string task = "hi") {
  auto stream = h.engine->react_stream(std::string("persona"), request_of(std::move(task)), h.session, h.context);
  return run(drain(stream));
}

// The empty first member means the request itself succeeds; a script with an error there fails
// before any token.
StreamScript tokens(std::vector<StreamScript::Item> items) { return StreamScript{std::nullopt, std::move(items)}; }
StreamToken tool_token(std::optional<std::string> id, std::string name, Value args) {
  return StreamToken::tool_call(std::move(id), std::move(name), std::move(args));
}

TEST(EngineStream, TextOnlyReplyStreamsItsTokensThenDone) {
  Harness<> h;
  h.llm->push_stream(tokens({token(StreamToken::thinking("hmm")), token(StreamToken::text("Final Answer: ")),
                             token(StreamToken::text("Paris")), token(StreamToken::done())}));
  auto out = stream_run(h);
  EXPECT_EQ(out.items, (std::vector<std::string>{"thinking:hmm", "text:Final Answer: ", "text:Paris", "done"}));
  // No extraction of the marker; one assistant message.
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", "Assistant:Final Answer: Paris"}));
  // The hooks get the text pieces joined and without the thinking text. The number ending the step
  // entry is 0 here, and 1 in the test below whose step runs one tool.
  EXPECT_EQ(h.app().log->seen(),
            (std::vector<std::string>{"before_llm", "step:Final Answer: Paris:0", "thought:Final Answer: Paris",
                                      "final:Final Answer: Paris"}));
  auto seen = h.llm->recorded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].streamed);
  EXPECT_EQ(seen[0].persona, std::optional<std::string>("persona"));
  EXPECT_EQ(seen[0].context.tools.size(), 1u);  // load_skill
}

TEST(EngineStream, EmptyReplyGivesNoAssistantMessageAndDone) {
  Harness<> h;
  h.llm->push_stream(tokens({}));  // ends without Done
  auto out = stream_run(h);
  // The script holds no token at all, so this item is the engine's own.
  EXPECT_EQ(out.items, (std::vector<std::string>{"done"}));
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi"}));
  // Empty text still gives a step and a final entry, but no thought.
  EXPECT_EQ(h.app().log->seen(), (std::vector<std::string>{"before_llm", "step::0", "final:"}));
}

TEST(EngineStream, ToolCallsRunAndANewStepStarts) {
  Harness<> h;
  h.llm->push_stream(tokens({token(StreamToken::text("let me check")), token(tool_token("c1", "echo", {{"q", 1}})),
                             token(StreamToken::usage(usage(7, 3, 0))), token(StreamToken::done())}));
  h.llm->push_stream(tokens({token(StreamToken::text("answer")), token(StreamToken::done())}));
  auto out = stream_run(h);
  // The first script's Done is not handed on: a step that ran a tool is followed by another, and
  // only the end of the whole stream shows as done.
  EXPECT_EQ(out.items, (std::vector<std::string>{"text:let me check", R"(tool:c1:echo:{"q":1})", "usage:7/3",
                                                  "text:answer", "done"}));
  // Text that came along with a tool call reaches the consumer and the hooks but not the session.
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", R"(Call:c1:echo:{"q":1})", R"(Result:c1:{"q":1})",
                                                     "Assistant:answer"}));
  // The step entry follows the tool entries because it is logged once the step's calls have run.
  auto events = h.app().log->seen();
  EXPECT_EQ(events, (std::vector<std::string>{"before_llm", "before_tool:echo", "after_tool:echo",
                                              "step:let me check:1", "thought:let me check", "before_llm",
                                              "step:answer:0", "thought:answer", "final:answer"}));
  EXPECT_EQ(h.engine->tool_runs(), 1u);
  // Two requests were made, but only the first reply carried a usage token; its 7 + 3 tokens are
  // the 10 below.
  EXPECT_EQ(h.engine->llm_calls(), 1u);
  EXPECT_EQ(h.engine->last_total_tokens(), 10u);
  // The second call sees the tool call and its result.
  EXPECT_EQ(describe(h.llm->recorded()[1].messages),
            (std::vector<std::string>{"User:hi", R"(Call:c1:echo:{"q":1})", R"(Result:c1:{"q":1})"}));
}

TEST(EngineStream, ToolCallWithoutIdIsRecordedUnderAGeneratedId) {
  Harness<> h;
  h.llm->push_stream(tokens({token(tool_token(std::nullopt, "echo", Value::object()))}));
  h.llm->push_stream(tokens({token(StreamToken::done())}));
  auto out = stream_run(h);
  EXPECT_EQ(out.items, (std::vector<std::string>{"tool:<none>:echo:{}", "done"}));
  auto msgs = h.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(std::regex_match(msgs[1], std::regex("Call:call_[0-9a-f]{32}:echo:\\{\\}"))) << msgs[1];
  // replace changes msgs[1] in place, so this has to stay after the pattern check. The 12
  // characters compared are "Result:" (7) and "call_" (5).
  EXPECT_EQ(msgs[2].substr(0, 12), msgs[1].replace(0, 4, "Result").substr(0, 12));
}

// A tool's error is no stream error: it becomes the result message, in its debug form behind a
// prefix, and the next call of the same reply still runs.
TEST(EngineStream, FailedToolsShowTheDisplayTextAndTheStepGoesOn) {
  Harness<> h;
  h.llm->push_stream(tokens({token(tool_token("a", "foo", Value::object())), token(tool_token("b", "fail", Value::object()))}));
  h.llm->push_stream(tokens({token(StreamToken::text("ok"))}));
  auto out = stream_run(h);
  EXPECT_EQ(out.items.back(), "done");
  EXPECT_EQ(h.messages(), (std::vector<std::string>{
                              "User:hi", "Call:a:foo:{}", R"(Result:a:Error: Tool error: NotFound("foo"))",
                              "Call:b:fail:{}", R"(Result:b:Error: Tool error: Failed("boom"))", "Assistant:ok"}));
}

TEST(EngineStream, ErrorItemsInsideTheTokenStreamEndOnlyTheStep) {
  Harness<> h;
  h.llm->push_stream(tokens({token(StreamToken::text("partial")), token_error(LlmError::Other("stream broke")),
                             token(StreamToken::text("never read"))}));
  auto out = stream_run(h);
  // The outer "LLM error:" comes from the engine's error and the inner one from this kind of
  // LlmError; an Http error has "HTTP error:" in that place. The text received before the error is
  // kept as the assistant message.
  EXPECT_EQ(out.items, (std::vector<std::string>{"text:partial", "error:LLM error: LLM error: stream broke", "done"}));
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", "Assistant:partial"}));
}

TEST(EngineStream, StoppedTokenIsHandedOnAndEndsTheStep) {
  Harness<> h;
  h.llm->push_stream(tokens({token(StreamToken::text("a")), token(StreamToken::stopped()), token(StreamToken::text("b"))}));
  auto out = stream_run(h);
  EXPECT_EQ(out.items, (std::vector<std::string>{"text:a", "stopped", "done"}));
}

// Here the error is the last item and no done follows, unlike an error among the tokens. Each case
// expects the session to hold the user message alone, even when a tool call had already been
// handed on.
TEST(EngineStream, FailuresThatEndTheStream) {
  struct Case {
    std::function<void(Harness<>&)> setup;
    std::string item;
    std::vector<std::string> session;
  };
  const std::vector<Case> cases = {
      {[](Harness<>& h) { h.llm->push_stream(StreamScript{LlmError::Http("HTTP 500"), {}}); },
       "error:LLM error: HTTP error: HTTP 500", {"User:hi"}},
      {[](Harness<>& h) {
         // No script is queued, since the hook ends the stream before the model is asked. Abort
         // gives a text naming the hook, Error gives its own text.
         h.app().log->before_llm = [](LlmRequest&) { return HookDecision::Abort(); };
       },
       "error:Hook abort: before_llm_call aborted", {"User:hi"}},
      {[](Harness<>& h) {
         h.app().log->before_llm = [](LlmRequest&) { return HookDecision::Error("stop"); };
       },
       "error:Hook abort: stop", {"User:hi"}},
      {[](Harness<>& h) {
         h.app().log->before_tool = [](const std::string&, Value&) { return HookDecision::Abort(); };
         h.llm->push_stream(tokens({token(tool_token("a", "echo", Value::object()))}));
       },
       "error:Hook abort: before_tool_call aborted", {"User:hi"}},
      {[](Harness<>& h) {
         // The tool has already run when this hook refuses, yet neither its call nor its result is
         // recorded.
         h.app().log->after_tool = [](const std::string&, ToolOutcome&) { return HookDecision::Error("no"); };
         h.llm->push_stream(tokens({token(tool_token("a", "echo", Value::object()))}));
       },
       "error:Hook abort: no", {"User:hi"}},
  };
  for (const auto& c : cases) {
    Harness<> h;
    c.setup(h);
    auto out = stream_run(h);
    ASSERT_FALSE(out.items.empty());
    // Only the last item is compared because the tool cases hand on the tool token first.
    EXPECT_EQ(out.items.back(), c.item);
    EXPECT_EQ(h.messages(), c.session) << c.item;
  }
  {
    react::resilience::RateLimitConfig rl;
    react::resilience::CircuitBreakerConfig cb;
    // With zero failures allowed the breaker is open from the start, so the stream fails without
    // any request.
    cb.max_failures = 0;
    Harness<> h([&](auto& b) { b.resilience(react::resilience::ReActResilience::with_guards(rl, cb)); });
    auto out = stream_run(h);
    EXPECT_EQ(out.items, (std::vector<std::string>{"error:Resilience error: Circuit breaker is open"}));
    EXPECT_EQ(h.llm->request_count(), 0u);
  }
}

TEST(EngineStream, LoadSkillIsCachedPerStream) {
  Harness<> h;
  // Both streams are scripted up front: each takes two replies, one with the two calls and one
  // with the closing text.
  for (int run_no = 0; run_no < 2; ++run_no) {
    h.llm->push_stream(tokens({token(tool_token("1", "load_skill", {{"name", "pdf"}})),
                               token(tool_token("2", "load_skill", {{"name", "pdf"}}))}));
    h.llm->push_stream(tokens({token(StreamToken::text("ok"))}));
  }
  stream_run(h);
  // Positions: 0 is the user message, 1 and 2 the first call and its result, 3 and 4 the second.
  auto msgs = h.messages();
  EXPECT_EQ(msgs[2], R"(Result:1:{"instructions":"do pdf","name":"pdf","skill_dir":"/skills/pdf"})");
  EXPECT_EQ(msgs[4], R"(Result:2:{"cached":true,"instructions":"do pdf","name":"pdf","skill_dir":"/skills/pdf"})");
  // The second call was answered from the cache, so the tool ran once while the engine counted two
  // runs.
  EXPECT_EQ(h.tools->seen().size(), 1u);
  EXPECT_EQ(h.engine->tool_runs(), 2u);
  stream_run(h);  // a later stream loads the skill again
  EXPECT_EQ(h.tools->seen().size(), 2u);
}

// Work happens only while the consumer asks for the next item.
TEST(EngineStream, ToolsRunOnlyWhenTheNextItemIsAskedFor) {
  Harness<> h;
  h.llm->push_stream(tokens({token(tool_token("a", "echo", {{"n", 1}})), token(StreamToken::text("after"))}));
  auto stream = h.engine->react_stream(std::nullopt, request_of("hi"), h.session, h.context);
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi"}));  // recorded before any item is read
  EXPECT_EQ(h.llm->request_count(), 0u);
  auto first = run(stream.next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(describe_item(*first), R"(tool:a:echo:{"n":1})");
  // Leaves time for a tool started in the background to show up in the log, so that the check
  // below would notice it.
  std::this_thread::sleep_for(Ms(20));
  EXPECT_TRUE(h.tools->seen().empty());
  // Asking for the second item is what runs the tool; the text after it is read only then.
  auto second = run(stream.next());
  EXPECT_EQ(describe_item(*second), "text:after");
  EXPECT_EQ(h.tools->seen().size(), 1u);
}

// A model that calls a tool in every reply never ends the stream by itself.
TEST(EngineStream, NoStepLimit) {
  // A step limit of 1 is set to show that the stream does not heed it.
  Harness<> h([](auto& b) { b.max_steps(1); });
  // Each reply gives one item, so 15 scripts outlast the 12 items drained below.
  for (int i = 0; i < 15; ++i) h.llm->push_stream(tokens({token(tool_token("c", "echo", Value::object()))}));
  auto stream = h.engine->react_stream(std::nullopt, request_of("hi"), h.session, h.context);
  auto out = run(drain(stream, 12));
  EXPECT_EQ(out.items.size(), 12u);
  EXPECT_GE(h.llm->request_count(), 11u);
}

}  // namespace
