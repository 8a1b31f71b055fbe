// Synchronous drivers of async work (hooks fired from a synchronous method,
// the registry's own-thread runner) end their private event context on
// return; what a blocking job still holds must not be bound to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent/hooks.hpp"
#include "agent/tools/registry.hpp"
#include "core/runtime.hpp"
#include "cpp/late_release.hpp"

namespace {

using namespace std::chrono_literals;
using agent::agent::hooks::AgentHook;
using agent::agent::hooks::HookContext;
using agent::agent::hooks::HookDecision;
using agent::agent::hooks::HookEvent;
using agent::agent::hooks::HookRegistry;
using core::json::Value;
using react::tool::registry::AsyncTool;
using react::tool::registry::ToolResult;
using late_release::LateRelease;
using late_release::Release;

// Selects the runtime call that carries the job, `core::rt::blocking` or
// `core::rt::run_cancellable`; the test puts both through each driver.
enum class Kind { Blocking, Cancellable };

// Shared by the hook and the tool, so both drivers await the same job. The 7 shows that the job's
// result came back through the await.
core::rt::Task<int> blocking_job(Kind kind, LateRelease part) {
  // The closure owns `part` through its capture, so the part lasts as long as the closure does,
  // which can be longer than the call that returns 7. Moving the closure into the runtime call
  // hands that lifetime over with it.
  auto job = [part = std::move(part)] { return 7; };
  if (kind == Kind::Blocking) {
    auto call = core::rt::blocking(std::move(job));
    co_return co_await std::move(call);
  }
  auto call = core::rt::run_cancellable(std::move(job));
  co_return co_await std::move(call);
}

// The decision a hook returns has no place for the job's result, so it goes out through `got_`.
// Both references must outlive the hook.
class BlockingHook : public AgentHook {
 public:
  BlockingHook(Kind kind, const Release& release, std::atomic<int>& got) : kind_(kind), release_(release), got_(got) {}
  core::rt::Task<HookDecision> on_event(HookEvent, const HookContext&) override {
    auto call = blocking_job(kind_, release_.part());
    got_ = co_await std::move(call);
    co_return HookDecision::Continue();
  }

 private:
  Kind kind_;
  const Release& release_;
  std::atomic<int>& got_;
};

class BlockingTool : public AsyncTool {
 public:
  BlockingTool(Kind kind, const Release& release) : kind_(kind), release_(release) {}
  std::string_view name() const override { return "late"; }
  std::string description() const override { return "blocks"; }
  core::rt::Task<ToolResult> run(Value) const override {
    // A new part is taken on each run. `run` is const, which is enough here because `release_`
    // refers to a const object.
    auto call = blocking_job(kind_, release_.part());
    const int got = co_await std::move(call);
    co_return Value(got);
  }
  Value json_schema() const override { return Value::object(); }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make("late", description());
  }

 private:
  Kind kind_;
  const Release& release_;
};

TEST(BlockingRelease, AJobLetsGoAfterTheSynchronousDriverReturned) {
  struct Case {
    const char* name;
    Kind kind;
    bool hook;  // else the registry's own-thread runner
  };
  const Case cases[] = {
      {"hook, blocking", Kind::Blocking, true},
      {"hook, cancellable", Kind::Cancellable, true},
      {"registry, blocking", Kind::Blocking, false},
      {"registry, cancellable", Kind::Cancellable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round builds its own `Release` and registry, so no state in them carries over from one
    // round to the next.
    for (int round = 0; round < 3; ++round) {
      Release release;
      if (c.hook) {
        // Declared before `hooks` so that it is destroyed after the registry whose hook writes to
        // it.
        std::atomic<int> got{0};
        HookRegistry hooks;
        hooks.register_hook(HookEvent::OnMessage, std::make_shared<BlockingHook>(c.kind, release, got));
        // This thread is none of the runtime's: the hooks run on a private context.
        ASSERT_FALSE(core::rt::on_runtime_thread());
        agent::agent::hooks::block_on_future(hooks.trigger_all(HookEvent::OnMessage, HookContext("a")));
        EXPECT_EQ(got.load(), 7);
      } else {
        agent::tools::registry::ToolRegistry registry;
        ASSERT_TRUE(registry.register_async(std::make_shared<BlockingTool>(c.kind, release)).ok());
        auto out = registry.execute("late", Value::object());
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value(), Value(7));
      }
      // The order matters: by now the driver has returned and the branch's scope has closed,
      // destroying its registry. Finishing earlier would not exercise a release that comes after
      // the driver's return.
      release.finish();
    }
  }
}

}  // namespace
