// Per-step overhead of the reason-and-act loop: a client that answers at once
// with a tool call (then a final answer) and a tool that does nothing. Each
// figure is printed beside references measured in the same run: the same
// engine without a deadline on its model calls, and the same client and tool
// awaited directly, without the engine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <time.h>

#include "core/runtime.hpp"
#include "react/engine/engine.hpp"

namespace {

using namespace react::engine;
namespace oac = react::llm::vendor::openaicompatible;
using react::llm::client::LlmClient;
using react::llm::types::MessageList;
using react::tool::registry::Tool;
using react::tool::registry::ToolDefinition;
using react::tool::registry::ToolResult;

constexpr int kRuns = 200;
constexpr int kRounds = 31;
constexpr int kToolSteps = 8;  // model calls that ask for a tool, per run

LlmResponse make_reply(bool tool_call) {
  oac::ChatCompletionResponse r;
  r.id = "x";
  r.object = "chat.completion";
  r.model = "bench";
  oac::Choice c;
  c.message.role = "assistant";
  if (tool_call) {
    oac::ToolCall tc;
    tc.id = "call_1";
    tc.type = "function";
    tc.function.name = "noop";
    tc.function.arguments = R"({"n":1})";
    c.message.tool_calls = std::vector<oac::ToolCall>{tc};
    c.finish_reason = "tool_calls";
  } else {
    c.message.content = "Final Answer: done";
    c.finish_reason = "stop";
  }
  r.choices.push_back(std::move(c));
  return LlmResponse::OpenAI(std::move(r));
}

// Answers every kToolSteps + 1 calls: tool calls, then a final answer.
class BenchLlm : public LlmClient {
 public:
  core::rt::Task<core::Result<LlmResponse, LlmError>> complete(std::optional<std::string>, LlmRequest,
                                                               const ReactSession&, const ReactContext&) override {
    const bool final = (++calls_ % (kToolSteps + 1)) == 0;
    co_return final ? final_ : tool_;
  }
  core::rt::Task<core::Result<TokenStream, LlmError>> stream_complete(std::optional<std::string>, LlmRequest,
                                                                      const ReactSession&,
                                                                      const ReactContext&) override {
    co_return core::Err{LlmError::Other("not streamed")};
  }
  bool supports_streaming() const override { return false; }
  std::string_view provider_name() const override { return "bench"; }

 private:
  std::uint64_t calls_ = 0;
  LlmResponse tool_ = make_reply(true);
  LlmResponse final_ = make_reply(false);
};

class NoopTool : public Tool {
 public:
  std::string_view name() const override { return "noop"; }
  std::string description() const override { return "does nothing"; }
  ToolResult run(const core::json::Value&) const override { return core::json::Value(nullptr); }
  ToolDefinition to_openai_definition() const override { return ToolDefinition::make("noop", description()); }
};

struct NoopApp {
  core::rt::Task<void> on_thought(const std::string&) { co_return; }
  core::rt::Task<HookDecision> before_llm_call(LlmRequest&) { co_return HookDecision::Continue(); }
  core::rt::Task<void> after_llm_response(ChatCompletionResponse&) { co_return; }
  core::rt::Task<void> after_llm_response_step(const std::string&, bool) { co_return; }
  core::rt::Task<void> on_final_answer(const std::string&) { co_return; }
  core::rt::Task<HookDecision> before_tool_call(const std::string&, core::json::Value&) {
    co_return HookDecision::Continue();
  }
  core::rt::Task<HookDecision> after_tool_result(const std::string&, ToolOutcome&) {
    co_return HookDecision::Continue();
  }
};

LlmRequest request() {
  LlmRequest r;
  r.content = "task";
  r.model = "bench";
  return r;
}

// The engine runs kRuns turns; returns the elapsed time.
core::rt::Task<std::chrono::nanoseconds> engine_runs(ReActEngine<NoopApp>& engine) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    MessageList session;
    ReactContext context;
    auto answer = co_await engine.react(request(), std::nullopt, session, context);
    if (!answer.ok() || answer.value() != "done") throw core::Panic("unexpected answer");
  }
  co_return std::chrono::steady_clock::now() - start;
}

// The same client calls and tool runs, awaited directly.
core::rt::Task<std::chrono::nanoseconds> direct_runs() {
  BenchLlm llm;
  react::tool::registry::ToolRegistry tools;
  tools.register_tool(std::make_unique<NoopTool>());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    MessageList session;
    ReactContext context;
    for (int s = 0; s <= kToolSteps; ++s) {
      auto reply = co_await llm.complete(std::nullopt, request(), session, context);
      if (s < kToolSteps) {
        auto r = co_await tools.call("noop", core::json::Value::object());
        if (!r.ok()) throw core::Panic("tool failed");
      }
    }
  }
  co_return std::chrono::steady_clock::now() - start;
}

}  // namespace

ReActEngine<NoopApp> make_engine(std::uint64_t timeout_secs) {
  ReActEngineBuilder<NoopApp> builder;
  builder.llm(std::make_unique<BenchLlm>())
      .max_steps(kToolSteps + 1)
      .llm_timeout_secs(timeout_secs)
      .tool(std::make_unique<NoopTool>());
  return std::move(builder.build()).value();
}

namespace {
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The fastest round's wall time, and the CPU time of every round: on a busy
// machine the first shows the cost where no other process got in the way,
// the second the work done whatever the wake-ups cost.
struct Cost {
  double wall = 1e300;  // seconds
  double cpu = 0;       // seconds, all rounds
  template <class F>
  void add(F run) {
    const double before = cpu_seconds();
    const auto took = run();
    cpu += cpu_seconds() - before;
    wall = std::min(wall, std::chrono::duration<double>(took).count());
  }
};
}  // namespace

int main() {
  auto engine = make_engine(120);                // the default time-out of a model call
  auto unguarded = make_engine(UINT64_MAX);      // a time-out beyond the clock: no deadline

  // Warm up every path.
  core::rt::block_on(engine_runs(engine));
  core::rt::block_on(engine_runs(unguarded));
  core::rt::block_on(direct_runs());

  // Rounds take turns, so a change in the machine's load falls on all three.
  Cost guarded, plain, direct;
  for (int round = 0; round < kRounds; ++round) {
    guarded.add([&] { return core::rt::block_on(engine_runs(engine)); });
    plain.add([&] { return core::rt::block_on(engine_runs(unguarded)); });
    direct.add([&] { return core::rt::block_on(direct_runs()); });
  }

  const double steps = static_cast<double>(kRuns) * (kToolSteps + 1);
  const double all_steps = steps * kRounds;
  std::printf("engine_step_bench: %d runs, %d tool steps + 1 final step each; wall: best of %d rounds, CPU: all\n",
              kRuns, kToolSteps, kRounds);
  std::printf("per step, wall:  engine %7.0f ns   no deadline %7.0f ns   direct %7.0f ns\n", guarded.wall / steps * 1e9,
              plain.wall / steps * 1e9, direct.wall / steps * 1e9);
  std::printf("per step, CPU:   engine %7.0f ns   no deadline %7.0f ns   direct %7.0f ns\n",
              guarded.cpu / all_steps * 1e9, plain.cpu / all_steps * 1e9, direct.cpu / all_steps * 1e9);
  std::printf("engine / direct: wall %.2f, CPU %.2f;  without a deadline / direct: wall %.2f, CPU %.2f\n",
              guarded.wall / direct.wall, guarded.cpu / direct.cpu, plain.wall / direct.wall, plain.cpu / direct.cpu);
  const double ratio = guarded.wall / plain.wall;
  std::printf("step with a deadline / without: wall %.2f, CPU %.2f (target <= 1.5: %s)\n", ratio,
              guarded.cpu / plain.cpu, ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
