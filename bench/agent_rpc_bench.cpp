// Round trip of a tool/call of a no-op tool through a served agent, beside a
// plain query->reply of the same payloads through a bus queryable, in the
// same run (two sessions over tcp on 127.0.0.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/agent/agentic.hpp"
#include "agent/bus/client.hpp"
#include "agent/bus/server.hpp"
#include "agent/tools/function.hpp"
#include "bus/bus.hpp"
#include "bus_support.hpp"

namespace {

using namespace bench_bus;
using core::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;
// Sent as ready-made text on the plain path, so that side spends no time building JSON.
const std::string kRequest = R"({"method":"tool/call","task":null,"tool_name":"noop","args":{}})";
const std::string kResponse = R"({"ok":true,"result":{},"error":null})";

// Reads the clock itself, so call it straight after the timed loop and before printing anything.
double rate(int n, Clock::time_point t0) { return n / std::chrono::duration<double>(Clock::now() - t0).count(); }

// Plain queries answered by a queryable with the RPC's response text.
double plain(const SessionPair& pair, const std::string& key) {
  bus::queryable::QueryableWrapper q(key);
  // The handler ignores the query text and returns a fixed string, leaving parsing and tool lookup
  // out of the plain figure.
  q.set_handler([](std::string) -> core::rt::Task<core::Result<std::string, bus::error::ZenohError>> {
    co_return kResponse;
  });
  (void)run(q.init(pair.a));
  core::rt::block_on([](bus::queryable::QueryableWrapper& q) -> core::rt::Task<void> {
    (void)q.run();
    co_return;
  }(q));
  bus::caller::Caller caller{key, pair.b};
  // Session b must first learn of the queryable declared in session a. This tries up to 200 times
  // with 20 ms pauses, about 4 s of sleep at most; if no answer comes, the count check after the
  // timed loop reports it.
  for (int i = 0; i < 200 && !run(caller.call(kRequest)).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Captures nothing, because a coroutine lambda's captures live in the lambda object and not in
  // the coroutine's frame. The caller is passed by reference and outlives the task, since run
  // returns only with its result.
  auto loop = [](const bus::caller::Caller& c) -> core::rt::Task<int> {
    int ok = 0;
    // ok() adds 1 or 0, so the sum is the number of answered calls.
    for (int i = 0; i < kCalls; ++i) ok += (co_await c.call(kRequest)).ok();
    co_return ok;
  };
  auto t0 = Clock::now();
  int ok = run(loop(caller));
  double r = rate(kCalls, t0);
  if (ok != kCalls) std::printf("  (plain: %d of %d calls answered)\n", ok, kCalls);
  return r;
}

// The same calls as tool/call of a no-op tool through a served agent.
double served(const SessionPair& pair, const std::string& key, const std::shared_ptr<const agent::agent::agentic::Agent>& a) {
  agent::bus::AgentCallableServer server(key, pair.a, a);
  (void)run(server.start());
  agent::bus::AgentRpcClient client(key, pair.b);
  // Listing the tools serves as the probe here, so the wait does not depend on noop itself.
  for (int i = 0; i < 200 && !run(client.list_tools()).ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto loop = [](const agent::bus::AgentRpcClient& c) -> core::rt::Task<int> {
    int ok = 0;
    for (int i = 0; i < kCalls; ++i) ok += (co_await c.call("noop", Value::object())).ok();
    co_return ok;
  };
  auto t0 = Clock::now();
  int ok = run(loop(client));
  double r = rate(kCalls, t0);
  if (ok != kCalls) std::printf("  (served: %d of %d calls answered)\n", ok, kCalls);
  return r;
}

}  // namespace

int main() {
  SessionPair pair;
  agent::agent::agentic::AgentSettings s;
  s.name = "bench";
  s.model = "gpt-bench";
  // Nothing in this benchmark asks the agent for a model reply, so the address and key only fill
  // in the settings.
  s.base_url = "http://127.0.0.1:9";
  s.api_key = "unused";
  auto a = std::make_shared<agent::agent::agentic::Agent>(agent::agent::agentic::create_agent(s));
  // The empty object matches the "result":{} in kResponse, which keeps the two replies comparable.
  auto noop = std::make_shared<const agent::tools::function::Handler>(
      [](const Value&) -> react::tool::registry::ToolResult { return Value::object(); });
  // The tool is added here because served sees the agent only through a pointer to const.
  a->add_tool(std::make_shared<agent::tools::function::FunctionTool>("noop", "does nothing", Value::object(), noop,
                                                                       "general", false));

  std::printf("agent RPC benchmark (tcp on 127.0.0.1, %d sequential calls per round)\n", kCalls);
  double best_plain = 0, best_served = 0;
  for (int round = 0; round < 3; ++round) {
    // A new key for each run keeps queryables of earlier runs from answering.
    double p = plain(pair, unique_key("plain"));
    double r = served(pair, unique_key("served"), a);
    std::printf("round %d: tool/call %8.0f rt/s   plain query %8.0f rt/s   plain/tool-call %.2fx\n", round + 1, r, p,
                p / r);
    best_plain = std::max(best_plain, p);
    best_served = std::max(best_served, r);
  }
  // The two bests may come from different rounds, so this ratio need not equal one printed above.
  // A plain rate of 13000 against 10000 for tool/call gives 1.30x, right at the target.
  std::printf("best: tool/call %8.0f rt/s   plain query %8.0f rt/s   plain/tool-call %.2fx (target: within 1.3x)\n",
              best_served, best_plain, best_plain / best_served);
  return 0;
}
