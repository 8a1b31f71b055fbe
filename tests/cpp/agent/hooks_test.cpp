// Hooks: registration, combined decisions, fire-and-log, and blocking firing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent/hooks.hpp"
#include "core/panic.hpp"
#include "cpp/react/scripted_llm.hpp"

namespace {

using namespace agent::agent::hooks;
using scripted::LogCapture;

// Answers with a fixed decision and records the calls (name, event, context).
struct CallLog {
  // Guards calls, because a firing may run on another thread than the test that reads the log.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a test can compare it at leisure while later calls to
  // add() leave it unchanged.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Its behaviour is settled at construction. Hooks that share one CallLog write to it in turn, so
// the log shows the order of calls across hooks, with the name telling them apart.
class FixedHook : public AgentHook {
 public:
  FixedHook(std::string name, HookDecision decision, std::shared_ptr<CallLog> log, bool panics = false)
      : name_(std::move(name)), decision_(std::move(decision)), log_(std::move(log)), panics_(panics) {}
  core::rt::Task<HookDecision> on_event(HookEvent event, const HookContext& context) override {
    // Logged before the panic check, so a hook that panics still shows up as called.
    log_->add(name_ + ":" + std::string(to_string(event)));
    // Thrown in a coroutine body, so it reaches whoever awaits the task. The registry is expected
    // to turn it into an Error decision with its own text, in which "hook exploded" does not
    // appear.
    if (panics_) throw core::Panic("hook exploded");
    co_return decision_;
  }

 private:
  std::string name_;
  HookDecision decision_;
  std::shared_ptr<CallLog> log_;
  bool panics_;
};

// Runs one firing to its end and returns the combined decision. The agent id is arbitrary, since
// FixedHook and RegisteringHook ignore the context.
HookDecision fire(const HookRegistry& r, HookEvent e) {
  return scripted::run(r.trigger(e, HookContext("agent")));
}

TEST(Hooks, EventTexts) {
  // These texts are more than labels: they appear in the registry's panic error and in the log
  // lines of trigger_all, which later tests compare word for word.
  const std::vector<std::pair<HookEvent, std::string>> cases = {
      {HookEvent::BeforeToolCall, "before_tool_call"}, {HookEvent::AfterToolCall, "after_tool_call"},
      {HookEvent::BeforeLlmCall, "before_llm_call"},   {HookEvent::AfterLlmCall, "after_llm_call"},
      {HookEvent::OnMessage, "on_message"},            {HookEvent::OnComplete, "on_complete"},
      {HookEvent::OnError, "on_error"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(to_string(event), text);
}

TEST(Hooks, ContextSetInsertsOrReplaces) {
  HookContext c("a1");
  c.set("k", "v1");
  // Same key as above, passed as std::string instead of literals. It replaces v1, which is why two
  // entries remain after three calls to set().
  c.set(std::string("k"), std::string("v2"));
  c.set("other", "x");
  EXPECT_EQ(c.agent_id, "a1");
  EXPECT_EQ(c.metadata.size(), 2u);
  EXPECT_EQ(c.get("k"), std::optional<std::string>("v2"));
}

// Pins how one firing merges its hooks' decisions: an Abort is remembered while later hooks still
// run, an Error ends the firing at once and outranks an earlier Abort, and a panic counts as an
// Error.
TEST(Hooks, CombinedDecisions) {
  struct Spec {
    std::string name;
    HookDecision decision;
    bool panics = false;
  };
  struct Case {
    std::vector<Spec> hooks;
    HookDecision expected;
    std::vector<std::string> called;
  };
  const auto C = HookDecision::Continue();
  const auto A = HookDecision::Abort();
  // For example, A aborting and B continuing gives Abort with both called, while A failing with
  // "x" gives that error and B is not called. Without hooks the result is Continue.
  const std::vector<Case> cases = {
      {{}, C, {}},
      {{{"A", A}, {"B", C}}, A, {"A", "B"}},
      {{{"A", HookDecision::Error("x")}, {"B", C}}, HookDecision::Error("x"), {"A"}},
      {{{"A", A}, {"B", HookDecision::Error("y")}}, HookDecision::Error("y"), {"A", "B"}},
      {{{"A", C}, {"P", C, true}, {"B", C}},
       HookDecision::Error("hook panicked while handling event 'before_llm_call'"),
       {"A", "P"}},
      {{{"A", C}, {"B", C}}, C, {"A", "B"}},
  };
  for (const auto& c : cases) {
    // A new log and registry for each case, so calls from one case cannot appear in the next.
    auto log = std::make_shared<CallLog>();
    HookRegistry registry;
    for (const auto& h : c.hooks) {
      registry.register_hook(HookEvent::BeforeLlmCall, std::make_shared<FixedHook>(h.name, h.decision, log, h.panics));
    }
    EXPECT_EQ(fire(registry, HookEvent::BeforeLlmCall), c.expected) << c.expected.debug();
    std::vector<std::string> expected_calls;
    // Rebuilds the "name:event" form that FixedHook writes, so the table can list bare names.
    for (const auto& n : c.called) expected_calls.push_back(n + ":before_llm_call");
    EXPECT_EQ(log->seen(), expected_calls);
  }
}

TEST(Hooks, RegistrationOrderEventsAndSharedCopies) {
  auto log = std::make_shared<CallLog>();
  HookRegistry registry;
  auto twice = std::make_shared<FixedHook>("T", HookDecision::Continue(), log);
  registry.register_hook(HookEvent::OnMessage, twice);
  // Registering the same object again is not merged with the first: it counts twice in get_hooks
  // and is called twice in one firing.
  registry.register_hook(HookEvent::OnMessage, twice);
  registry.register_hook(HookEvent::OnError, std::make_shared<FixedHook>("E", HookDecision::Abort(), log));
  // A copy shares the hook table with the original. The hook C, added through the copy below,
  // therefore runs when the original fires on_complete.
  HookRegistry copy = registry;
  copy.register_hook(HookEvent::OnComplete, std::make_shared<FixedHook>("C", HookDecision::Continue(), log));

  EXPECT_EQ(registry.get_hooks(HookEvent::OnMessage).size(), 2u);
  EXPECT_TRUE(registry.get_hooks(HookEvent::BeforeToolCall).empty());
  fire(registry, HookEvent::OnMessage);
  fire(registry, HookEvent::OnComplete);  // the on_error hook is not called
  EXPECT_EQ(log->seen(), (std::vector<std::string>{"T:on_message", "T:on_message", "C:on_complete"}));
}

// A hook that registers another hook while the event fires: the new hook is
// called from the next firing on.
class RegisteringHook : public AgentHook {
 public:
  // Borrows the registry (a copy would share the table that holds this hook: a cycle).
  RegisteringHook(const HookRegistry& registry, std::shared_ptr<CallLog> log) : registry_(registry), log_(std::move(log)) {}
  core::rt::Task<HookDecision> on_event(HookEvent event, const HookContext&) override {
    log_->add("R");
    // exchange returns the old value, so the registration happens on the first call alone. Without
    // it every firing would add one more N.
    if (!done_.exchange(true)) {
      // The temporary copy shares its table with registry_, so N lands in the registry that is
      // firing right now.
      HookRegistry(registry_).register_hook(event, std::make_shared<FixedHook>("N", HookDecision::Continue(), log_));
    }
    co_return HookDecision::Continue();
  }

 private:
  // A reference, so the registry must outlive every firing of this hook.
  const HookRegistry& registry_;
  std::shared_ptr<CallLog> log_;
  std::atomic<bool> done_{false};
};

TEST(Hooks, HooksRegisteredDuringAFiringRunFromTheNextOne) {
  auto log = std::make_shared<CallLog>();
  HookRegistry registry;
  registry.register_hook(HookEvent::AfterToolCall, std::make_shared<RegisteringHook>(registry, log));
  fire(registry, HookEvent::AfterToolCall);
  EXPECT_EQ(log->seen(), (std::vector<std::string>{"R"}));
  // The first firing ran R alone although N was added midway. This one runs R, which adds nothing
  // more, and then N.
  fire(registry, HookEvent::AfterToolCall);
  EXPECT_EQ(log->seen(), (std::vector<std::string>{"R", "R", "N:after_tool_call"}));
}

TEST(Hooks, TriggerAllLogsErrorsAndAbortsAndNeverStops) {
  // Has to be in place before the firings below, whose log entries are the result under test.
  LogCapture::Scope capture(LogCapture::instance());
  auto log = std::make_shared<CallLog>();
  HookRegistry registry;
  registry.register_hook(HookEvent::OnMessage, std::make_shared<FixedHook>("E", HookDecision::Error("bad"), log));
  registry.register_hook(HookEvent::OnComplete, std::make_shared<FixedHook>("A", HookDecision::Abort(), log));
  registry.register_hook(HookEvent::OnError, std::make_shared<FixedHook>("C", HookDecision::Continue(), log));
  scripted::run(registry.trigger_all(HookEvent::OnMessage, HookContext("x")));
  scripted::run(registry.trigger_all(HookEvent::OnComplete, HookContext("x")));
  scripted::run(registry.trigger_all(HookEvent::OnError, HookContext("x")));
  // No hook is registered for this event, so it adds neither a call nor a log entry.
  scripted::run(registry.trigger_all(HookEvent::BeforeToolCall, HookContext("x")));
  auto logged = LogCapture::instance().of("agent::agent::hooks");
  // Three hooks ran but two entries are expected: Continue is not logged.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, core::log::Level::Warn);
  EXPECT_EQ(logged[0].message, "Hook trigger returned Error during trigger_all for event 'on_message': bad");
  EXPECT_EQ(logged[1].level, core::log::Level::Debug);
  EXPECT_EQ(logged[1].message, "Hook trigger returned Abort during trigger_all for event 'on_complete'");
  EXPECT_EQ(log->seen().size(), 3u);
}

// A slow hook that records whether its wait was cancelled or ran out (a
// bound that only catches a firing left running).
class SlowHook : public AgentHook {
 public:
  // Atomic because the hook may run on a runtime thread while the test reads the flags. entered
  // separates a cancelled hook from one that was never called.
  std::atomic<bool> entered{false}, cancelled{false}, ran_out{false};
  core::rt::Task<HookDecision> on_event(HookEvent, const HookContext&) override {
    entered = true;
    try {
      co_await core::rt::sleep(std::chrono::seconds(60));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) cancelled = true;
      // Passes the cancellation on to the firing. Without it control would fall through to ran_out
      // and a Continue decision.
      throw;
    }
    ran_out = true;
    co_return HookDecision::Continue();
  }
};

TEST(Hooks, CancellingAFiringCancelsTheHook) {
  auto slow = std::make_shared<SlowHook>();
  auto log = std::make_shared<CallLog>();
  HookRegistry registry;
  registry.register_hook(HookEvent::BeforeToolCall, slow);
  // Registered second, so any entry in its log would mean that the firing went on after the
  // cancelled hook.
  registry.register_hook(HookEvent::BeforeToolCall, std::make_shared<FixedHook>("after", HookDecision::Abort(), log));
  // 50 ms against a wait of 60 s: the time-out must win, and an empty optional is how it reports
  // that.
  auto out = scripted::run(core::rt::timeout(std::chrono::milliseconds(50),
                                             scripted::as_optional(registry.trigger(HookEvent::BeforeToolCall,
                                                                                    HookContext("x")))));
  EXPECT_FALSE(out.has_value());
  // The time-out returns once the firing has ended: the hook saw the
  // cancellation, and the firing went no further.
  EXPECT_TRUE(slow->entered);
  EXPECT_TRUE(slow->cancelled);
  EXPECT_FALSE(slow->ran_out);
  EXPECT_TRUE(log->seen().empty());
}

TEST(Hooks, BlockOnFutureFromPlainThreadsAndWorkers) {
  auto log = std::make_shared<CallLog>();
  HookRegistry registry;
  registry.register_hook(HookEvent::OnMessage, std::make_shared<FixedHook>("A", HookDecision::Abort(), log));

  // Written by the thread and read after join(), so it needs no lock. If the firing gave nothing
  // it stays empty and the comparison fails.
  std::optional<HookDecision> on_thread;
  std::thread t([&] { on_thread = block_on_future(registry.trigger(HookEvent::OnMessage, HookContext("x"))); });
  t.join();
  EXPECT_EQ(on_thread, HookDecision::Abort());

  // From a runtime worker, synchronously.
  auto from_worker = [](HookRegistry r) -> core::rt::Task<bool> {
    // Blocks the very worker it is called on, so the firing must be able to finish without that
    // worker being free.
    auto d = block_on_future(r.trigger(HookEvent::OnMessage, HookContext("y")));
    // Checking the thread as well proves that this case really ran on a worker and did not repeat
    // the plain-thread case.
    co_return d.is_abort() && core::rt::on_worker_thread();
  };
  EXPECT_TRUE(core::rt::block_on(from_worker(registry)));

  // A void operation with a timer in it, on a plain thread.
  bool slept = false;
  std::thread t2([&] {
    // The flag is a parameter and not a capture, because a coroutine frame keeps its parameters
    // while captures stay in the lambda object.
    block_on_future([](bool& flag) -> core::rt::Task<void> {
      co_await core::rt::sleep(std::chrono::milliseconds(5));
      flag = true;
    }(slept));
  });
  t2.join();
  EXPECT_TRUE(slept);
  // One call from the plain thread and one from the worker; the timer operation involves no hook.
  EXPECT_EQ(log->seen().size(), 2u);
}

}  // namespace
