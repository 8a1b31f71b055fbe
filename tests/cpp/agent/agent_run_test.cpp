// Agent runs over a scripted model: react and stream, hooks around them, the
// cache slots, and the session handed back whatever way a run ends.
#include <gtest/gtest.h>

#include <thread>

#include "agent_support.hpp"

namespace {

using namespace agent_test;
using agent::agent::agentic::AgentStream;
using react::llm::response::StreamToken;
using react::llm::types::Content;
using react::llm::types::LlmError;
using react::llm::types::LlmMessage;
using scripted::Ms;

// The flag tells a stream that really ended from a drain that stopped at Done or ran into its
// limit.
struct Collected {
  std::vector<AgentStream::Item> items;
  bool ended = false;
};

// Pulls items until the stream ends, or until `stop_at_done` sees Done.
core::rt::Task<Collected> drain(AgentStream& s, bool stop_at_done = false, int limit = 1000) {
  Collected out;
  // Reaching the limit leaves `ended` false, so a test that asserts on it fails instead of looping
  // over an endless stream.
  for (int i = 0; i < limit; ++i) {
    auto item = co_await s.next();
    if (!item) {
      out.ended = true;
      break;
    }
    // Done must be looked for before the item is moved into the result on the next line. Error
    // items have no value to inspect; they are collected and do not stop the drain.
    bool done = item->ok() && item->value().is<StreamToken::Done>();
    out.items.push_back(std::move(*item));
    if (done && stop_at_done) break;
  }
  co_return out;
}

// Works on the context recorded with a model request, so it shows what the model was offered
// rather than what the agent holds.
std::size_t count_load_skill(const react::llm::types::ReactContext& ctx) {
  return std::count_if(ctx.tools.begin(), ctx.tools.end(), [](const auto& t) { return t.name == "load_skill"; });
}

TEST(AgentReact, SuccessHooksSessionAndCache) {
  auto [a, st] = scripted_agent();
  auto hook = std::make_shared<RecordingHook>();
  // One hook object listens to all three events, so its call list keeps a single order across
  // them.
  for (auto e : {HookEvent::OnMessage, HookEvent::OnComplete, HookEvent::OnError}) a.hooks().register_hook(e, hook);
  // The handler wraps its arguments in "got", so the stored result shows what the tool received:
  // {"q":1} comes back as {"got":{"q":1}}.
  ASSERT_TRUE(a.try_add_tool(function_tool("lookup", [](const Value& v) -> react::tool::registry::ToolResult {
                  return Value::object({{"got", v}});
                })).ok());
  a.session_mut()->push(LlmMessage::user("earlier"));

  // Scripted replies are used up in the order they are pushed: the first request gets the tool
  // call, the second the final answer.
  st->push(scripted::tool_reply("c1", "lookup", R"({"q":1})"));
  st->push(scripted::response({scripted::choice("Final Answer: 42", "stop")}, scripted::usage(10, 5, 15)));
  auto r = run(a.react(Content("question")));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, "42");

  auto msgs = messages_of(a);
  // The earlier message plus five from the run: question, tool call, tool result, the model's raw
  // text, and the answer with its "Final Answer: " marker removed.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0], LlmMessage::user("earlier"));
  EXPECT_EQ(msgs[1], LlmMessage::user("question"));
  EXPECT_EQ(msgs[2], LlmMessage::assistant_tool_call("c1", "lookup", Value::object({{"q", 1}})));
  EXPECT_EQ(msgs[3], LlmMessage::tool_result("c1", R"({"got":{"q":1}})"));
  EXPECT_EQ(msgs[4], LlmMessage::assistant("Final Answer: 42"));
  EXPECT_EQ(msgs[5], LlmMessage::assistant("42"));

  auto recorded = st->recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].persona, std::optional<std::string>("You are a helpful assistant."));
  EXPECT_EQ(recorded[0].request.model, "gpt-4");
  EXPECT_EQ(recorded[0].request.temperature, std::optional<float>(0.7f));
  // History goes to the model ahead of the new question.
  EXPECT_EQ(recorded[0].messages.front(), LlmMessage::user("earlier"));

  auto calls = hook->calls();
  // engine thought (on_message "thought"), final answer (on_complete "answer"), then the run's own two
  ASSERT_GE(calls.size(), 2u);
  // Counting from the back keeps the check independent of how many times the engine fired hooks
  // before the run's own two. The size check above keeps the unsigned subtraction from wrapping.
  const auto& msg = calls[calls.size() - 2];
  const auto& done = calls.back();
  EXPECT_EQ(msg.event, HookEvent::OnMessage);
  EXPECT_TRUE(msg.metadata.empty());
  EXPECT_EQ(msg.agent_id, "bot");
  EXPECT_EQ(done.event, HookEvent::OnComplete);
  // In a react run the hook is given "0" here even though the model reported 15 tokens; the
  // reported counts show up in the metrics checked below. A streamed run passes its usage on to
  // the hook.
  EXPECT_EQ(done.metadata, (std::unordered_map<std::string, std::string>{{"total_tokens", "0"}}));

  EXPECT_TRUE(a.has_cached_engine() && a.has_cached_context());
  auto m = a.metrics()->snapshot();
  // A whole react run counts as one call, although it made two model requests.
  EXPECT_EQ(m.calls, 1u);
  EXPECT_EQ(m.tool_calls, 1u);
  EXPECT_EQ(m.prompt_tokens, 10u);
  EXPECT_EQ(m.completion_tokens, 5u);
}

// Repeats runs on one agent so that later rounds start from the cached engine and context, where
// anything added per run without replacing the old entry would pile up.
TEST(AgentReact, CachedContextDoesNotGrowAndToolRunsCountOnce) {
  auto [a, st] = scripted_agent();
  ASSERT_TRUE(a.try_add_tool(function_tool("t", [](const Value&) -> react::tool::registry::ToolResult {
                  return Value(1);
                })).ok());
  // Each round makes two requests, the tool call and the answer, so three rounds leave six
  // recorded requests.
  for (int i = 0; i < 3; ++i) {
    st->push(scripted::tool_reply("c" + std::to_string(i), "t", "{}"));
    st->push(scripted::text_reply("ok"));
    ASSERT_TRUE(run(a.react(Content("go"))).ok());
  }
  auto recorded = st->recorded();
  ASSERT_EQ(recorded.size(), 6u);
  // The check covers every request, because growth would only show from the second round on.
  for (const auto& r : recorded) EXPECT_EQ(count_load_skill(r.context), 1u);
  EXPECT_EQ(a.metrics()->snapshot().tool_calls, 3u);  // not 1 + 2 + 3
}

// An OnError hook decides how a failed model call ends. Continue and Error both leave the run
// failed, with the engine's own error rather than the hook's "x"; Abort turns it into a successful
// run with a fixed text as its answer.
TEST(AgentReact, EngineErrorAndOnErrorDecisions) {
  struct Case {
    HookDecision decision;
    bool ok;
  } cases[] = {{HookDecision::Continue(), false}, {HookDecision::Error("x"), false}, {HookDecision::Abort(), true}};
  for (const auto& c : cases) {
    // Each case gets its own agent, so the exact counts below, one hook call, one message and one
    // LLM error, belong to that case alone.
    auto [a, st] = scripted_agent();
    auto hook = std::make_shared<RecordingHook>(c.decision);
    a.hooks().register_hook(HookEvent::OnError, hook);
    // This hook shows that on_complete stays silent in all three cases, even when Abort makes the
    // run succeed.
    auto watcher = std::make_shared<RecordingHook>();
    a.hooks().register_hook(HookEvent::OnComplete, watcher);
    st->push_error(LlmError::Parse("bad"));
    auto r = run(a.react(Content("q")));
    if (c.ok) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "LLM call aborted by hook");
    } else {
      ASSERT_FALSE(r.ok());
      // Each layer puts its own prefix in front of the message. The hook sees the text before the
      // two outer prefixes are added, from "LLM error:" on.
      EXPECT_EQ(r.error().display(), "Session error: ReAct run error: LLM error: Parse error: bad");
    }
    auto calls = hook->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].metadata.at("error"), "LLM error: Parse error: bad");
    EXPECT_TRUE(watcher->calls().empty());
    EXPECT_EQ(messages_of(a), std::vector<LlmMessage>{LlmMessage::user("q")});  // the run's messages are back
    // The engine is not put back after a failed model call, not even when Abort gives a successful
    // result, so the next run has to build a new one.
    EXPECT_FALSE(a.has_cached_engine());
    EXPECT_EQ(a.metrics()->snapshot().llm_errors, 1u);
  }
}

TEST(AgentReact, EngineTimeout) {
  auto c = config();
  c.timeout_secs = 1;
  auto [a, st] = scripted_agent(c);
  auto hook = std::make_shared<RecordingHook>();
  a.hooks().register_hook(HookEvent::OnError, hook);
  // The reply is due after 3000 ms against a limit of 1 second, so the timeout wins by a wide
  // margin.
  st->push(scripted::text_reply("late"), Ms(3000));
  auto r = run(a.react(Content("q")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Session error: ReAct run error: Engine timeout: LLM prediction timed out");
  // As with a model error, the hook is given the engine's message without the session and run
  // prefixes.
  EXPECT_EQ(hook->calls().at(0).metadata.at("error"), "Engine timeout: LLM prediction timed out");
  EXPECT_FALSE(a.has_cached_engine());
}

// A run borrows the session's messages while it works. Cancelling it must return them together
// with the question that was already added, or the history would be lost.
TEST(AgentReact, CancelledRunGivesMessagesBack) {
  auto [a, st] = scripted_agent();
  a.session_mut()->push(LlmMessage::user("h1"));
  a.session_mut()->push(LlmMessage::assistant("h2"));
  // The delay is far longer than the waits in this test, so the run cannot finish before it is
  // aborted.
  st->push(scripted::text_reply("never"), Ms(60000));

  auto handle = core::rt::spawn(as_optional(a.react(Content("q"))));
  // Once the model has seen the request, the run has surely taken the messages. Aborting earlier
  // could cancel a task that had not started and would test nothing.
  ASSERT_TRUE(wait_until([&] { return st->request_count() == 1; }));
  EXPECT_TRUE(messages_of(a).empty());  // lent to the run
  handle.abort();
  // The abort takes effect on the runtime's side, so the test polls for the messages instead of
  // reading them at once.
  ASSERT_TRUE(wait_until([&] { return messages_of(a).size() == 3; }));
  EXPECT_EQ(messages_of(a),
            (std::vector<LlmMessage>{LlmMessage::user("h1"), LlmMessage::assistant("h2"), LlmMessage::user("q")}));

  // an awaitable that is dropped before it starts takes nothing
  { auto never_started = a.react(Content("x")); }
  // The message "x" is not added either: creating the awaitable changes nothing until it is
  // awaited.
  EXPECT_EQ(messages_of(a).size(), 3u);
}

// Two runs overlap on one session and end in the opposite order to their start. The run that
// returns its messages last must not overwrite what the other one stored.
TEST(AgentReact, ConcurrentRunsKeepEveryMessage) {
  auto [a, st] = scripted_agent();
  a.session_mut()->push(LlmMessage::user("history"));
  st->push(scripted::text_reply("slow answer"), Ms(300));
  st->push(scripted::text_reply("fast answer"), Ms(10));
  auto slow = core::rt::spawn(as_optional(a.react(Content("slow"))));
  // Replies go out in request order, so the second run may start only after the first has claimed
  // the slow reply. Without this wait the two answers could be swapped.
  ASSERT_TRUE(wait_until([&] { return st->request_count() == 1; }));
  auto fast = core::rt::spawn(as_optional(a.react(Content("fast"))));
  auto r2 = std::move(run(fast.join())).get();
  auto r1 = std::move(run(slow.join())).get();
  ASSERT_TRUE(r1 && r1->ok() && r2 && r2->ok());

  auto msgs = messages_of(a);
  // The history message plus three from each run, its question, the model's text and the final
  // answer: 1 + 3 + 3 = 7.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[0], LlmMessage::user("history"));
  // Only presence is checked, since the order in which the two runs' messages end up is not part
  // of this test.
  for (const auto& want : {LlmMessage::user("slow"), LlmMessage::user("fast"), LlmMessage::assistant("slow answer"),
                           LlmMessage::assistant("fast answer")}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end());
  }
}

TEST(AgentStreamRun, TokensClosingStepsAndCache) {
  auto [a, st] = scripted_agent();
  auto hook = std::make_shared<RecordingHook>();
  a.hooks().register_hook(HookEvent::OnComplete, hook);
  a.session_mut()->push(LlmMessage::user("before"));
  scripted::StreamScript s;
  // The usage token carries the total of 15 that on_complete later reports as total_tokens.
  s.items = {scripted::token(StreamToken::text("Hel")), scripted::token(StreamToken::text("lo")),
             scripted::token(StreamToken::usage(scripted::usage(10, 5, 15))), scripted::token(StreamToken::done())};
  st->push_stream(s);

  auto stream = a.stream(Content("hi"));
  auto got = run(drain(stream));
  // The stream has to be pulled past Done to its real end. That last pull is what brings the
  // closing on_complete call and fills the caches, as the test that stops at Done shows.
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.items.size(), 4u);
  EXPECT_EQ(got.items[0].value(), StreamToken::text("Hel"));
  EXPECT_TRUE(got.items[3].value().is<StreamToken::Done>());

  // The text tokens "Hel" and "lo" are stored as one assistant message.
  EXPECT_EQ(messages_of(a), (std::vector<LlmMessage>{LlmMessage::user("before"), LlmMessage::user("hi"),
                                                     LlmMessage::assistant("Hello")}));
  auto calls = hook->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().metadata, (std::unordered_map<std::string, std::string>{{"total_tokens", "15"}}));
  EXPECT_TRUE(a.has_cached_engine() && a.has_cached_context());

  // the next stream reuses the cache, and its context still has one load_skill
  scripted::StreamScript s2;
  s2.items = {scripted::token(StreamToken::text("again")), scripted::token(StreamToken::done())};
  st->push_stream(s2);
  auto second = a.stream(Content("more"));
  // Creating the stream already takes the engine out of its slot, before the first item is pulled.
  EXPECT_FALSE(a.has_cached_engine());
  ASSERT_TRUE(run(drain(second)).ended);
  // The recorded requests include the first stream, so this compares a freshly built context with
  // a reused one.
  for (const auto& r : st->recorded()) EXPECT_EQ(count_load_skill(r.context), 1u);
}

TEST(AgentRunInput, TextFollowsTheTextToContentRule) {
  // A text of content parts becomes parts; content given as such is kept; other text stays text.
  const std::vector<react::llm::types::ContentPart> one_a = {react::llm::types::ContentPart::text("a")};
  // The first two inputs differ in form, an array with spaces around it and a single object, but
  // give the same one-part content. "[]" becomes an empty list of parts, not text. The last case
  // holds the same JSON already wrapped in Content, which must not be parsed again.
  struct Case {
    agent::agent::agentic::RunInput input;
    Content want;
  } cases[] = {
      {std::string(R"( [{"type": "text", "text": "a"}] )"), Content(one_a)},
      {std::string_view(R"({"type": "text", "text": "a"})"), Content(one_a)},
      {"[]", Content(std::vector<react::llm::types::ContentPart>{})},
      {"plain", Content("plain")},
      {Content(R"([{"type": "text", "text": "a"}])"), Content(R"([{"type": "text", "text": "a"}])")},
  };
  for (auto& c : cases) {
    // Both entry points have to convert the input in the same way, so each case runs once through
    // react and once through stream.
    for (bool streamed : {false, true}) {
      auto [a, st] = scripted_agent();
      if (streamed) {
        scripted::StreamScript s;
        s.items = {scripted::token(StreamToken::text("ok")), scripted::token(StreamToken::done())};
        st->push_stream(s);
        auto stream = a.stream(c.input);
        ASSERT_TRUE(run(drain(stream)).ended);
      } else {
        st->push(scripted::response({scripted::choice("Final Answer: ok", "stop")}));
        ASSERT_TRUE(run(a.react(c.input)).ok());
      }
      auto msgs = messages_of(a);
      ASSERT_FALSE(msgs.empty());
      // Only the first message is compared, because what follows differs between the two kinds of
      // run.
      EXPECT_EQ(msgs[0], LlmMessage::user(c.want)) << react::llm::types::message_to_json(msgs[0]).dump() << (streamed ? " (stream)" : "");
    }
  }
}

// Covers the two ways a stream can be left before its end: after Done has been seen, and without
// being polled at all.
TEST(AgentStreamRun, StoppingAtDoneOrDroppingGivesMessagesBack) {
  auto [a, st] = scripted_agent();
  auto hook = std::make_shared<RecordingHook>();
  a.hooks().register_hook(HookEvent::OnComplete, hook);
  a.session_mut()->push(LlmMessage::user("before"));
  scripted::StreamScript s;
  s.items = {scripted::token(StreamToken::text("x")), scripted::token(StreamToken::done())};
  st->push_stream(s);
  {
    auto stream = a.stream(Content("hi"));
    // Unlike react, stream takes the messages as soon as it is called, not at the first pull.
    EXPECT_TRUE(messages_of(a).empty());
    auto got = run(drain(stream, true));
    // Done was delivered but the end was not reached, so the messages return only when the block
    // destroys the stream.
    EXPECT_FALSE(got.ended);
  }
  EXPECT_EQ(messages_of(a), (std::vector<LlmMessage>{LlmMessage::user("before"), LlmMessage::user("hi"),
                                                     LlmMessage::assistant("x")}));
  // Counts the metadata key instead of the calls, because the engine may fire on_complete by
  // itself without total_tokens.
  size_t completes = 0;
  for (const auto& c : hook->calls()) completes += c.metadata.count("total_tokens");
  EXPECT_EQ(completes, 0u);  // on_complete of the stream itself did not fire
  // Leaving before the real end also means that the engine is not kept for the next run.
  EXPECT_FALSE(a.has_cached_engine());

  { auto never_polled = a.stream(Content("unused")); }
  // The stream that was never polled gives back the three messages it took and does not add
  // "unused".
  EXPECT_EQ(messages_of(a).size(), 3u);
}

TEST(AgentStreamRun, ErrorItemThenEnd) {
  auto [a, st] = scripted_agent();
  auto on_error = std::make_shared<RecordingHook>();
  auto on_complete = std::make_shared<RecordingHook>();
  a.hooks().register_hook(HookEvent::OnError, on_error);
  a.hooks().register_hook(HookEvent::OnComplete, on_complete);
  scripted::StreamScript s;
  // The call itself fails, before any token is produced.
  s.call_error = LlmError::Http("HTTP 500");
  st->push_stream(s);
  auto stream = a.stream(Content("q"));
  auto got = run(drain(stream));
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.items.size(), 1u);
  // The text lacks the "ReAct run error" part that a failed react run has.
  EXPECT_EQ(got.items[0].error().display(), "Session error: LLM error: HTTP error: HTTP 500");
  EXPECT_EQ(on_error->calls().at(0).metadata.at("error"), "LLM error: HTTP error: HTTP 500");
  // A failed stream still fires on_complete, whereas a failed react run does not.
  EXPECT_FALSE(on_complete->calls().empty());
  // The question stays in the session, and no assistant message follows because no text had
  // arrived.
  EXPECT_EQ(messages_of(a), std::vector<LlmMessage>{LlmMessage::user("q")});
}

// With Abort the error never reaches the reader: the stream yields a single Done in its place and
// no error item.
TEST(AgentStreamRun, AbortOnErrorYieldsDone) {
  auto [a, st] = scripted_agent();
  a.hooks().register_hook(HookEvent::OnError, std::make_shared<RecordingHook>(HookDecision::Abort()));
  scripted::StreamScript s;
  s.call_error = LlmError::Http("down");
  st->push_stream(s);
  auto stream = a.stream(Content("q"));
  auto got = run(drain(stream));
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_TRUE(got.items[0].value().is<StreamToken::Done>());
  EXPECT_EQ(messages_of(a).size(), 1u);
  // The run looks finished to the reader, yet the engine is dropped just as after an error.
  EXPECT_FALSE(a.has_cached_engine());
}

// A plugin that passes everything through unchanged except text tokens. Returning the value hands
// it on, and returning an empty optional drops it.
class DropText : public agent::agent::plugin::AgentPlugin {
 public:
  using P = agent::agent::plugin::AgentPlugin;
  std::string_view name() const override { return "drop-text"; }
  core::rt::Task<std::optional<agent::agent::plugin::LlmRequestWrapper>> on_llm_request(
      agent::agent::plugin::LlmRequestWrapper r) override {
    co_return std::make_optional(std::move(r));
  }
  core::rt::Task<std::optional<agent::agent::plugin::ChatCompletionResponse>> on_llm_response(
      agent::agent::plugin::ChatCompletionResponse r) override {
    co_return std::make_optional(std::move(r));
  }
  core::rt::Task<std::optional<agent::agent::plugin::ToolCallWrapper>> on_tool_call(
      agent::agent::plugin::ToolCallWrapper c) override {
    co_return std::make_optional(std::move(c));
  }
  core::rt::Task<std::optional<agent::agent::plugin::ToolResultWrapper>> on_tool_result(
      agent::agent::plugin::ToolResultWrapper r) override {
    co_return std::make_optional(std::move(r));
  }
  core::rt::Task<std::optional<agent::agent::plugin::StreamTokenWrapper>> on_stream_token(
      agent::agent::plugin::StreamTokenWrapper t) override {
    // The kind is read first, because the token is moved into the result when it is kept.
    const bool drop = t.token.is<StreamToken::Text>();
    co_return drop ? std::optional<agent::agent::plugin::StreamTokenWrapper>()
                   : std::optional<agent::agent::plugin::StreamTokenWrapper>(std::move(t));
  }
};

TEST(AgentStreamRun, PluginDropsTextTokens) {
  auto [a, st] = scripted_agent();
  a.plugins().register_plugin(std::make_shared<DropText>());
  scripted::StreamScript s;
  s.items = {scripted::token(StreamToken::text("a")), scripted::token(StreamToken::thinking("t")),
             scripted::token(StreamToken::text("b")), scripted::token(StreamToken::done())};
  st->push_stream(s);
  auto stream = a.stream(Content("q"));
  auto got = run(drain(stream));
  // Four tokens go in and two come out, with the order of the remaining ones kept.
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].value(), StreamToken::thinking("t"));
  EXPECT_TRUE(got.items[1].value().is<StreamToken::Done>());
  EXPECT_EQ(messages_of(a).back(), LlmMessage::assistant("ab"));  // the engine still recorded the text
}

}  // namespace
