// Plugins, their chains, and the agent's engine callbacks (plugins, then hooks)
// driving a real engine over the scripted client.
#include <gtest/gtest.h>

#include "agent/agent/hooks.hpp"
#include "agent/agent/plugin.hpp"
#include "agent/agent/plugin_app.hpp"
#include "cpp/react/engine_harness.hpp"

namespace {

using namespace agent::agent::plugin;
using agent::agent::context::AgentReActApp;
using agent::agent::hooks::AgentHook;
using agent::agent::hooks::HookContext;
using agent::agent::hooks::HookEvent;
using agent::agent::hooks::HookRegistry;
using scripted::Harness;
using scripted::HookDecision;
using scripted::run;
using scripted::Value;
using react::engine::ReactError;
using ToolOutcome = react::runtime::app::ToolOutcome;

// Takes its argument by value and hands back the value to pass on, or an empty optional to end the
// chain.
template <class T>
using Op = std::function<std::optional<T>(T)>;

// A plugin made of functions; each defaults to giving the value back.
class FnPlugin : public AgentPlugin {
 public:
  explicit FnPlugin(std::string name) : name_(std::move(name)) {}
  Op<LlmRequestWrapper> request = [](LlmRequestWrapper v) { return std::optional(std::move(v)); };
  Op<ChatCompletionResponse> response = [](ChatCompletionResponse v) { return std::optional(std::move(v)); };
  Op<ToolCallWrapper> call = [](ToolCallWrapper v) { return std::optional(std::move(v)); };
  Op<ToolResultWrapper> result = [](ToolResultWrapper v) { return std::optional(std::move(v)); };
  // Left empty, the stream callback falls through to the base class, so a test can exercise
  // AgentPlugin's own default.
  std::optional<Op<StreamTokenWrapper>> token;
  // Names of the callbacks that ran, in order. Stream tokens are not recorded here.
  std::vector<std::string> seen;

  std::string_view name() const override { return name_; }
  core::rt::Task<std::optional<LlmRequestWrapper>> on_llm_request(LlmRequestWrapper v) override {
    // Recorded before the function runs, so a step that returns nothing still counts as called.
    seen.push_back("request");
    co_return request(std::move(v));
  }
  core::rt::Task<std::optional<ChatCompletionResponse>> on_llm_response(ChatCompletionResponse v) override {
    seen.push_back("response");
    co_return response(std::move(v));
  }
  core::rt::Task<std::optional<ToolCallWrapper>> on_tool_call(ToolCallWrapper v) override {
    seen.push_back("call");
    co_return call(std::move(v));
  }
  core::rt::Task<std::optional<ToolResultWrapper>> on_tool_result(ToolResultWrapper v) override {
    seen.push_back("result");
    co_return result(std::move(v));
  }
  core::rt::Task<std::optional<StreamTokenWrapper>> on_stream_token(StreamTokenWrapper v) override {
    // The inherited handler is a coroutine too, so its result has to be awaited before it can be
    // returned.
    if (!token) co_return co_await AgentPlugin::on_stream_token(std::move(v));
    co_return (*token)(std::move(v));
  }

 private:
  std::string name_;
};

// Records every firing ("event k=v,k=v") and answers per event.
class RecordingHook : public AgentHook {
 public:
  // An event with no entry here is answered with Continue.
  std::map<HookEvent, HookDecision> answers;
  // Grows in step with `contexts`, one entry in each per firing, so one index fits both; last()
  // depends on that.
  std::vector<std::string> fired;
  std::vector<std::map<std::string, std::string>> contexts;

  core::rt::Task<HookDecision> on_event(HookEvent event, const HookContext& context) override {
    fired.push_back(std::string(agent::agent::hooks::to_string(event)));
    // Copied into an ordered map, so the tests can compare whole maps and keep them after the
    // callback has ended.
    contexts.emplace_back(context.metadata.begin(), context.metadata.end());
    // The id that AppSetup gives its app; every firing has to carry it.
    EXPECT_EQ(context.agent_id, "agent-1");
    auto it = answers.find(event);
    co_return it == answers.end() ? HookDecision::Continue() : it->second;
  }
  // The metadata of the last firing of `event`.
  std::map<std::string, std::string> last(std::string_view event) const {
    // Walks backwards: with three firings the body sees 2, 1, 0. The test comes before the
    // decrement, so an empty list never enters the loop.
    for (std::size_t i = fired.size(); i-- > 0;) {
      if (fired[i] == event) return contexts[i];
    }
    // An event that never fired gives an empty map: a comparison with a filled map fails, and at()
    // throws.
    return {};
  }
};

// The order of the members matters: the app is built from the two registries, so they stand before
// it and outlive it.
struct AppSetup {
  HookRegistry hooks;
  PluginRegistry plugins;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  AgentReActApp app{"agent-1", hooks, plugins};

  AppSetup() {
    // One hook object is registered for all seven events, so its `fired` list is a single sequence
    // across them.
    for (auto e : {HookEvent::BeforeToolCall, HookEvent::AfterToolCall, HookEvent::BeforeLlmCall,
                   HookEvent::AfterLlmCall, HookEvent::OnMessage, HookEvent::OnComplete, HookEvent::OnError}) {
      hooks.register_hook(e, hook);
    }
  }
  // Plugins are added after the app was built and still take effect. The caller shares the object
  // with the registry and can swap its functions after registering it.
  std::shared_ptr<FnPlugin> plugin(std::string name) {
    auto p = std::make_shared<FnPlugin>(std::move(name));
    plugins.register_plugin(p);
    return p;
  }
};

TEST(Plugins, RegistrationAndChains) {
  PluginRegistry registry;
  // Copied while empty, yet each later registration through one is seen by the other: copies share
  // one plugin list.
  PluginRegistry copy = registry;
  EXPECT_EQ(registry.count(), 0u);
  auto first = std::make_shared<FnPlugin>("first");
  copy.register_plugin(first);
  EXPECT_EQ(registry.count(), 1u);
  auto second = std::make_shared<FnPlugin>("second");
  registry.register_plugin(second);
  ASSERT_EQ(registry.plugins().size(), 2u);
  // Plugins are kept in the order of registration, whichever copy was used to register them.
  EXPECT_EQ(registry.plugins()[0]->name(), "first");

  // Adding before multiplying makes the order visible: 1 becomes 2, then 20. The other way round
  // would give 11.
  first->call = [](ToolCallWrapper v) {
    v.args["n"] = v.args["n"].get<int>() + 1;
    v.metadata["by"] = "first";
    return std::optional(std::move(v));
  };
  second->call = [](ToolCallWrapper v) {
    EXPECT_EQ(v.metadata.at("by"), "first");  // metadata travels through the chain
    v.args["n"] = v.args["n"].get<int>() * 10;
    return std::optional(std::move(v));
  };
  // The metadata starts empty, so the "by" entry that the second plugin checks can only come from
  // the first.
  auto out = run(registry.on_tool_call(ToolCallWrapper{"t", std::nullopt, Value{{"n", 1}}, {}}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->args, (Value{{"n", 20}}));

  // An absent result ends the chain: later plugins are not called.
  first->call = [](ToolCallWrapper) { return std::optional<ToolCallWrapper>(); };
  // The first run left a "call" entry here; without clearing it the check below would fail.
  second->seen.clear();
  EXPECT_FALSE(run(registry.on_tool_call(ToolCallWrapper{"t", std::nullopt, Value{{"n", 1}}, {}})).has_value());
  EXPECT_TRUE(second->seen.empty());
}

TEST(Plugins, StreamTokensPassUnchangedByDefaultAndCanBeRewritten) {
  PluginRegistry registry;
  // With no plugin registered the chain still gives a value, the token it was handed.
  EXPECT_EQ(run(registry.on_stream_token(StreamTokenWrapper::from(scripted::StreamToken::text("a"))))->token,
            scripted::StreamToken::text("a"));
  // Its `token` stays unset, so the token passes through AgentPlugin's own handler.
  auto p = std::make_shared<FnPlugin>("default");
  registry.register_plugin(p);
  auto same = run(registry.on_stream_token(StreamTokenWrapper::from(scripted::StreamToken::text("a"))));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->token, scripted::StreamToken::text("a"));

  auto upper = std::make_shared<FnPlugin>("upper");
  upper->token = [](StreamTokenWrapper w) {
    // Only text tokens are changed; for another kind get_if gives null and the token is passed on
    // as it is.
    if (auto* t = std::get_if<scripted::StreamToken::Text>(&w.token.v)) {
      // toupper is undefined for negative values other than EOF, so a plain char has to go through
      // unsigned char first.
      for (auto& ch : t->text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return std::optional(std::move(w));
  };
  // The default plugin stays in front, so this token crosses both.
  registry.register_plugin(upper);
  EXPECT_EQ(run(registry.on_stream_token(StreamTokenWrapper::from(scripted::StreamToken::text("abc"))))->token,
            scripted::StreamToken::text("ABC"));
}

TEST(Plugins, BeforeLlmCallRewritesTheRequestAndTheHookSeesTheResult) {
  AppSetup s;
  auto req = scripted::request_of("task", "gpt-4");
  // The request is passed by reference and rewritten in place, which is why `req` itself is
  // compared afterwards.
  EXPECT_EQ(run(s.app.before_llm_call(req)), HookDecision::Continue());  // no plugins
  EXPECT_EQ(req, scripted::request_of("task", "gpt-4"));
  // Comparing the whole map also proves that the model is the only metadata sent with this event.
  EXPECT_EQ(s.hook->last("before_llm_call"), (std::map<std::string, std::string>{{"model", "gpt-4"}}));

  auto p1 = s.plugin("p1");
  p1->request = [](LlmRequestWrapper w) {
    w.model = "other/model";
    w.temperature = 0.25f;
    w.max_tokens = 77;
    return std::optional(std::move(w));
  };
  // Left at its defaults, so the changes made by p1 have to survive a second plugin.
  s.plugin("p2");
  run(s.app.before_llm_call(req));
  EXPECT_EQ(req.model, "other/model");
  // 0.25 has an exact float value, so plain equality is enough.
  EXPECT_EQ(req.temperature, std::optional<float>(0.25f));
  EXPECT_EQ(req.max_tokens, std::optional<std::uint32_t>(77));
  // Hooks run after the plugin chain here and so see the new model, not "gpt-4".
  EXPECT_EQ(s.hook->last("before_llm_call").at("model"), "other/model");
}

TEST(Plugins, AbsentToolCallResultKeepsTheArguments) {
  AppSetup s;
  auto p1 = s.plugin("p1");
  // This change is lost: when a later plugin gives nothing, the work of the earlier ones is
  // dropped with it.
  p1->call = [](ToolCallWrapper w) {
    w.args = Value{{"changed", true}};
    w.name = "renamed";
    return std::optional(std::move(w));
  };
  auto p2 = s.plugin("p2");
  p2->call = [](ToolCallWrapper) { return std::optional<ToolCallWrapper>(); };
  Value args{{"a", 1}};
  // `args` is both input and output; a completed chain would have replaced it.
  run(s.app.before_tool_call("echo", args));
  EXPECT_EQ(args, (Value{{"a", 1}}));
  // The hook fires even though the chain ended early, and it sees the arguments and tool name as
  // they came in.
  EXPECT_EQ(s.hook->last("before_tool_call"),
            (std::map<std::string, std::string>{{"tool_args", R"({"a":1})"}, {"tool_name", "echo"}}));
}

TEST(Plugins, ToolResultRewrites) {
  struct Case {
    std::string name;
    ToolOutcome outcome;
    std::optional<Op<ToolResultWrapper>> plugin;  // none: no plugin registered
    // The outcome after the plugins ran, in the form built by the loop below.
    std::string expected;                       // "ok:<json>" or "err:<display>"
    // What the hook gets as tool_result: the tool's own outcome before plugins, and empty text for
    // a failed call.
    std::string hook_text;
  };
  // Builds a fresh failure for each row that needs one.
  auto failed = [] { return ToolOutcome(core::Err{ReactError::ToolError(R"(NotFound("x"))")}); };
  // An unchanged failure must keep its error as it was. The wrapper carries the displayed text,
  // "Tool error: " included, so wrapping that again would double the prefix.
  const std::vector<Case> cases = {
      {"no plugin, success", ToolOutcome(Value{{"v", 1}}), std::nullopt, R"(ok:{"v":1})", R"({"v":1})"},
      {"no plugin, failure", failed(), std::nullopt, R"(err:Tool error: NotFound("x"))", ""},
      {"unchanged failure", failed(), Op<ToolResultWrapper>([](ToolResultWrapper w) { return std::optional(std::move(w)); }),
       R"(err:Tool error: NotFound("x"))", ""},
      {"failure without error text", ToolOutcome(Value(1)),
       Op<ToolResultWrapper>([](ToolResultWrapper w) {
         // A failure without a text falls back to "Plugin error". The hook still gets "1", because
         // the tool itself had succeeded.
         w.success = false;
         w.error.reset();
         return std::optional(std::move(w));
       }),
       "err:Tool error: Plugin error", "1"},
      {"failed call made a success", failed(),
       Op<ToolResultWrapper>([](ToolResultWrapper w) {
         // A failed call reaches the plugin with a null result and its error as displayed text.
         EXPECT_TRUE(w.result.is_null());
         EXPECT_EQ(w.error, std::optional<std::string>(R"(Tool error: NotFound("x"))"));
         // The flag decides the outcome: the error text is left in place here, and the call still
         // ends as a success.
         w.success = true;
         w.result = "recovered";
         return std::optional(std::move(w));
       }),
       R"(ok:"recovered")", ""},
      {"absent result keeps the outcome", ToolOutcome(Value("v")),
       Op<ToolResultWrapper>([](ToolResultWrapper) { return std::optional<ToolResultWrapper>(); }), R"(ok:"v")",
       R"("v")"},
  };
  // Copied, because the outcome is rewritten in place and the table is const.
  for (auto c : cases) {
    AppSetup s;
    if (c.plugin) s.plugin("p")->result = *c.plugin;
    run(s.app.after_tool_result("t", c.outcome));
    const std::string got = c.outcome.ok() ? "ok:" + core::json::to_string(c.outcome.value())
                                           : "err:" + c.outcome.error().display();
    EXPECT_EQ(got, c.expected) << c.name;
    // The hook text does not follow the rewritten outcome: "recovered" appears in the result,
    // while the hook has the empty text of the failed call.
    EXPECT_EQ(s.hook->last("after_tool_call"),
              (std::map<std::string, std::string>{{"tool_name", "t"}, {"tool_result", c.hook_text}}))
        << c.name;
  }
}

TEST(Plugins, ResponseStepThoughtAndAnswerCallbacks) {
  AppSetup s;
  auto p = s.plugin("p");
  p->response = [](ChatCompletionResponse r) {
    r.model = "rewritten";
    return std::optional(std::move(r));
  };
  // Stays in force for both after_llm callbacks below, and the response is still rewritten.
  s.hook->answers[HookEvent::AfterLlmCall] = HookDecision::Abort();  // not acted on
  auto reply = scripted::text_reply("x").openai;
  run(s.app.after_llm_response(reply));
  EXPECT_EQ(reply.model, "rewritten");
  // Whole responses and streamed steps fire the same event; response_type, "react" or "stream",
  // tells them apart.
  EXPECT_EQ(s.hook->last("after_llm_call"), (std::map<std::string, std::string>{{"response_type", "react"}}));

  run(s.app.after_llm_response_step("partial", true));
  EXPECT_EQ(s.hook->last("after_llm_call"),
            (std::map<std::string, std::string>{
                {"had_tool_call", "true"}, {"response_text", "partial"}, {"response_type", "stream"}}));
  // The flag is sent as the word "false", not left out, when the step had no tool call.
  run(s.app.after_llm_response_step("", false));
  EXPECT_EQ(s.hook->last("after_llm_call").at("had_tool_call"), "false");

  run(s.app.on_thought("thinking"));
  EXPECT_EQ(s.hook->last("on_message"), (std::map<std::string, std::string>{{"thought", "thinking"}}));
  run(s.app.on_final_answer("42"));
  EXPECT_EQ(s.hook->last("on_complete"), (std::map<std::string, std::string>{{"answer", "42"}}));
}

// ---- the callbacks inside a real engine run -----------------------------------------

Harness<AgentReActApp> engine_with(AppSetup& s) { return Harness<AgentReActApp>({}, s.app); }

TEST(Plugins, HookDecisionsAtEveryPointOfARun) {
  struct Case {
    HookEvent event;
    HookDecision decision;
    std::optional<std::string> error;  // none: the run succeeds
  };
  const auto A = HookDecision::Abort();
  const auto E = HookDecision::Error("stop here");
  // An Abort is reported with the name of its event, an Error with its own text. Both end the run
  // before a model call and on either side of a tool call; after a model call and at the closing
  // events they change nothing.
  const std::vector<Case> cases = {
      {HookEvent::BeforeLlmCall, A, "Hook abort: before_llm_call aborted"},
      {HookEvent::BeforeLlmCall, E, "Hook abort: stop here"},
      {HookEvent::BeforeToolCall, A, "Hook abort: before_tool_call aborted"},
      {HookEvent::BeforeToolCall, E, "Hook abort: stop here"},
      {HookEvent::AfterToolCall, A, "Hook abort: after_tool_call aborted"},
      {HookEvent::AfterToolCall, E, "Hook abort: stop here"},
      {HookEvent::AfterLlmCall, A, std::nullopt},
      {HookEvent::AfterLlmCall, E, std::nullopt},
      {HookEvent::OnMessage, E, std::nullopt},
      {HookEvent::OnComplete, A, std::nullopt},
      {HookEvent::BeforeLlmCall, HookDecision::Continue(), std::nullopt},
  };
  for (const auto& c : cases) {
    AppSetup s;
    s.hook->answers[c.event] = c.decision;
    auto h = engine_with(s);
    // The script holds one tool step and one final answer. A run that is stopped early leaves the
    // rest of it unused.
    h.llm->push(scripted::tool_reply("a", "echo", R"({"x":1})"));
    h.llm->push(scripted::text_reply("Final Answer: done"));
    auto r = h.react();
    const std::string label = std::string(agent::agent::hooks::to_string(c.event)) + " " + c.decision.debug();
    if (c.error) {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().display(), *c.error) << label;
    } else {
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(r.value(), "done") << label;
      // The full sequence is checked for ignored decisions too, so they may not suppress any later
      // event.
      EXPECT_EQ(s.hook->fired,
                (std::vector<std::string>{"before_llm_call", "after_llm_call", "before_tool_call", "after_tool_call",
                                          "before_llm_call", "after_llm_call", "on_message", "on_complete"}))
          << label;
    }
  }
}

TEST(Plugins, PluginsRewriteARunEndToEnd) {
  AppSetup s;
  auto p = s.plugin("rewriter");
  p->request = [](LlmRequestWrapper w) {
    w.model = "rewritten";
    return std::optional(std::move(w));
  };
  p->call = [](ToolCallWrapper w) {
    w.name = "fail";  // no effect: the engine calls the tool the model named
    // Changed arguments do take effect, unlike the name: the tool receives {"extra":1,"x":1}.
    w.args["extra"] = 1;
    return std::optional(std::move(w));
  };
  p->result = [](ToolResultWrapper w) {
    w.result = Value{{"wrapped", w.result}};
    return std::optional(std::move(w));
  };
  p->response = [](ChatCompletionResponse r) {
    for (auto& c : r.choices) {
      // The content is optional, so it is read only where it is set.
      if (c.message.content) c.message.content = *c.message.content + "!";
    }
    return std::optional(std::move(r));
  };
  auto h = engine_with(s);
  h.llm->push(scripted::tool_reply("a", "echo", R"({"x":1})"));
  h.llm->push(scripted::text_reply("answer"));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  // The engine reads its answer from the rewritten response, so the added mark is part of the
  // result.
  EXPECT_EQ(r.value(), "answer!");
  EXPECT_EQ(h.tools->seen(), (std::vector<Value>{Value{{"extra", 1}, {"x", 1}}}));
  // The history holds the rewritten arguments and the wrapped result, but the tool name as the
  // model gave it. The answer is expected twice.
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi", R"(Call:a:echo:{"extra":1,"x":1})",
                                                     R"(Result:a:{"wrapped":{"extra":1,"x":1}})", "Assistant:answer!",
                                                     "Assistant:answer!"}));
  // Covers both model calls of the run, since the request step runs before each.
  for (const auto& req : h.llm->recorded()) EXPECT_EQ(req.request.model, "rewritten");
  // Hooks see the tool's own result, before the plugin step.
  EXPECT_EQ(s.hook->last("after_tool_call").at("tool_result"), R"({"extra":1,"x":1})");
}

TEST(Plugins, StreamedRunsUseTheStepCallback) {
  AppSetup s;
  auto h = engine_with(s);
  h.llm->push_stream(scripted::StreamScript{std::nullopt, {scripted::token(scripted::StreamToken::text("hey"))}});
  auto stream = h.engine->react_stream(std::nullopt, scripted::request_of("hi"), h.session, h.context);
  // Reads until the stream gives an empty value, so the run has reached its end before the hook is
  // checked.
  while (run(stream.next())) {
  }
  // A streamed step fires after_llm_call once, with the text of the step, and the closing events
  // follow as in a plain run.
  EXPECT_EQ(s.hook->fired, (std::vector<std::string>{"before_llm_call", "after_llm_call", "on_message", "on_complete"}));
  EXPECT_EQ(s.hook->last("after_llm_call"),
            (std::map<std::string, std::string>{
                {"had_tool_call", "false"}, {"response_text", "hey"}, {"response_type", "stream"}}));
}

}  // namespace
