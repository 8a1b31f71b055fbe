// Shared helpers of the agent tests: running tasks from a test thread, an
// agent over a scripted model, recording hooks and a simple function tool.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <chrono>
#include <utility>
#include <vector>

#include "agent/agent/agentic.hpp"
#include "agent/agent/hooks.hpp"
#include "agent/tools/function.hpp"
#include "core/runtime.hpp"
#include "cpp/task_run.hpp"
#include "cpp/react/scripted_llm.hpp"

namespace agent_test {

using agent::agent::agentic::Agent;
using agent::agent::agentic::AgentConfig;
using agent::agent::agentic::LlmProvider;
using agent::agent::hooks::AgentHook;
using agent::agent::hooks::HookContext;
using agent::agent::hooks::HookEvent;
using core::json::Value;
using react::runtime::app::HookDecision;

using task_run::as_optional;
using task_run::run;

// Tests compare against several of these values, such as "bot", "gpt-4", the prompt, 0.7, 60
// seconds and 10 steps, so changing a default here breaks them.
inline AgentConfig config(std::string name = "bot") {
  AgentConfig c;
  c.name = std::move(name);
  c.model = "gpt-4";
  c.base_url = "http://127.0.0.1:9";
  c.api_key = "k";
  c.system_prompt = "You are a helpful assistant.";
  c.temperature = 0.7f;
  c.timeout_secs = 60;
  c.max_steps = 10;
  return c;
}

// An agent whose only vendor is a scripted model.
inline std::pair<Agent, std::shared_ptr<scripted::ScriptState>> scripted_agent(AgentConfig c = config()) {
  // The state is handed back beside the agent, because the model itself is moved into the
  // provider. Through it a test queues replies and reads the recorded requests.
  auto [llm, state] = scripted::scripted_llm();
  auto provider = std::make_shared<LlmProvider>();
  provider->register_vendor("openai", std::move(llm));
  return {Agent(std::move(c), std::move(provider)), state};
}

// Holds copies, since the context is passed to the hook by reference and a test reads the record
// later.
struct HookCall {
  HookEvent event;
  std::string agent_id;
  std::unordered_map<std::string, std::string> metadata;
};

// Records every firing and answers with a fixed decision.
class RecordingHook : public AgentHook {
 public:
  explicit RecordingHook(HookDecision decision = HookDecision::Continue()) : decision_(std::move(decision)) {}
  core::rt::Task<HookDecision> on_event(HookEvent event, const HookContext& ctx) override {
    {
      // The inner block releases the lock before the coroutine returns its decision.
      std::lock_guard lock(mutex_);
      calls_.push_back({event, ctx.agent_id, ctx.metadata});
    }
    co_return decision_;
  }
  std::vector<HookCall> calls() const {
    // The list is copied under the lock, so a caller can loop over it while a run is still
    // recording.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  HookDecision decision_;
  mutable std::mutex mutex_;
  std::vector<HookCall> calls_;
};

inline std::shared_ptr<agent::tools::function::FunctionTool> function_tool(
    std::string name, agent::tools::function::Handler h, Value schema = Value::object()) {
  // `name` is read twice in one argument list, where the order of evaluation is not fixed, so it
  // is copied and not moved. Tests rely on the description "tool " + name.
  return std::make_shared<agent::tools::function::FunctionTool>(
      name, "tool " + name, std::move(schema), std::make_shared<const agent::tools::function::Handler>(std::move(h)),
      "general", false);
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that came true during the final sleep.
  return pred();
}

inline std::vector<react::llm::types::LlmMessage> messages_of(const Agent& a) { return a.session()->messages(); }

}  // namespace agent_test
