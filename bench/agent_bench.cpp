// Agent costs: creating an agent, the memory an idle agent holds, and the
// per-step overhead of Agent::react against a local server that answers at
// once. Each figure is printed beside a reference measured in the same run:
// the vendor client alone (creation, memory) and a direct vendor call (step).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent/agentic.hpp"
#include "core/runtime.hpp"
#include "fixtures/chat_server.hpp"
#include "react/llm/vendor/openai.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using agent::agent::agentic::Agent;
using agent::agent::agentic::AgentSettings;
using agent::agent::agentic::create_agent;
namespace types = react::llm::types;

// Both the time and the heap totals are divided by this count, so a one-off cost fades: 20000
// bytes allocated once add just one byte to the per-object figure.
constexpr int kAgents = 20000;
constexpr int kSteps = 200;

// The reply holds plain text, finish_reason "stop" and no tool calls, so nothing in it asks for a
// second model request within a step.
const std::string kReply =
    R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

AgentSettings settings(const std::string& base_url) {
  AgentSettings s;
  s.name = "bench";
  s.model = "gpt-bench";
  s.base_url = base_url;
  s.api_key = "k";
  s.system_prompt = "You are a helpful assistant.";
  s.rate_limit_capacity = 1000000;  // the default 40 calls a minute would pace the steps
  return s;
}

// mallinfo2 reports the bytes in use in malloc's arenas; blocks that malloc maps separately are
// counted in another of its fields. Use the difference of two readings, not one reading alone.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The result arrives inside an optional, so main writes !*block_on(...): the star unwraps the
// optional and the ! tests the bool. Without the star the test would ask only whether a value is
// present, which holds even when the steps returned false.
template <class T>
core::rt::Task<std::optional<T>> as_optional(core::rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Steps run strictly one after another, and the first failed one ends the run with false, so main
// never turns a broken run into a time per step.
core::rt::Task<bool> agent_steps(Agent& a, int n) {
  for (int i = 0; i < n; ++i) {
    auto call = a.react(types::Content("hi"));
    auto r = co_await std::move(call);
    if (!r.ok()) co_return false;
    a.session_mut()->take_messages();  // keep every step the same size
  }
  co_return true;
}

// Sends the same system prompt, user text and model name as the agent's steps, so the difference
// between the two times is what the agent adds.
core::rt::Task<bool> direct_steps(react::llm::client::LlmClient& c, int n) {
  types::MessageList session;
  types::ReactContext ctx;
  for (int i = 0; i < n; ++i) {
    // Built afresh in each pass because the call below moves it away.
    types::LlmRequest req;
    req.content = types::Content("hi");
    req.model = "gpt-bench";
    auto call = c.complete(std::string("You are a helpful assistant."), std::move(req), session, ctx);
    auto r = co_await std::move(call);
    if (!r.ok()) co_return false;
  }
  co_return true;
}

}  // namespace

int main() {
  fixtures::ChatServer server;
  server.always(fixtures::reply(200, kReply));
  const std::string url = server.base_url();

  // ---- creation and idle memory --------------------------------------------------
  {
    std::vector<std::unique_ptr<react::llm::vendor::openai::OpenAiClient>> clients;
    // Reserving before the first heap reading keeps the pointer array out of the figure and vector
    // growth out of the time.
    clients.reserve(kAgents);
    const std::size_t h0 = heap_in_use();
    auto t0 = Clock::now();
    for (int i = 0; i < kAgents; ++i) {
      clients.push_back(std::make_unique<react::llm::vendor::openai::OpenAiClient>(url, "gpt-bench", "k"));
    }
    // The clock is read before the heap, so the cost of mallinfo2 is not timed. The clients then
    // stay alive to the end of the block, and nothing they free can distort the agents' heap
    // difference.
    const double client_s = seconds_since(t0);
    const double client_bytes = double(heap_in_use() - h0) / kAgents;

    // Empty slots are made first, so the timed loop constructs agents in place and never moves
    // them through a growing vector.
    std::vector<std::optional<Agent>> agents(kAgents);
    const std::size_t h1 = heap_in_use();
    t0 = Clock::now();
    for (int i = 0; i < kAgents; ++i) agents[i].emplace(create_agent(settings(url)));
    const double agent_s = seconds_since(t0);
    const double agent_bytes = double(heap_in_use() - h1) / kAgents;

    std::printf("agents created:            %d\n", kAgents);
    std::printf("create vendor client:      %8.2f us each (reference)\n", client_s / kAgents * 1e6);
    std::printf("create agent:              %8.2f us each  ratio %.1fx\n", agent_s / kAgents * 1e6,
                agent_s / client_s);
    std::printf("idle vendor client memory: %8.0f bytes (reference)\n", client_bytes);
    std::printf("idle agent memory:         %8.0f bytes  ratio %.1fx\n", agent_bytes, agent_bytes / client_bytes);
  }

  // ---- per-step overhead of Agent::react -----------------------------------------
  Agent a = create_agent(settings(url));
  react::llm::vendor::openai::OpenAiClient direct(url, "gpt-bench", "k");
  // Ten untimed steps on each side keep first-use costs out of the rounds, and show that both
  // paths work before a step figure is printed.
  if (!*core::rt::block_on(as_optional(agent_steps(a, 10))) ||
      !*core::rt::block_on(as_optional(direct_steps(direct, 10)))) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  // Larger than a real round in seconds, so the first round replaces it.
  double best_agent = 1e9, best_direct = 1e9;
  for (int round = 0; round < 7; ++round) {  // best of several: the machine is shared
    auto t0 = Clock::now();
    // Both sides run in each round, so a slow spell of the machine tends to touch both.
    if (!*core::rt::block_on(as_optional(direct_steps(direct, kSteps)))) return 1;
    best_direct = std::min(best_direct, seconds_since(t0));
    t0 = Clock::now();
    if (!*core::rt::block_on(as_optional(agent_steps(a, kSteps)))) return 1;
    best_agent = std::min(best_agent, seconds_since(t0));
  }
  // Seconds per round become microseconds per step: 0.04 s over 200 steps gives 200 us.
  const double per_direct = best_direct / kSteps * 1e6, per_agent = best_agent / kSteps * 1e6;
  std::printf("direct vendor call:        %8.1f us per step (reference)\n", per_direct);
  std::printf("Agent::react, one step:    %8.1f us per step  ratio %.2fx  overhead %.1f us\n", per_agent,
              per_agent / per_direct, per_agent - per_direct);
  return 0;
}
