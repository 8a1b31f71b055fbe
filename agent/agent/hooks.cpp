/*
 * Keeps the hooks of each event in a mutex-guarded table and runs them one at a time when the
 * event fires. A firing works on a copy of the list, so the lock is not held while user code runs.
 * The separate decisions are merged into one, which trigger() returns to callers that can act on
 * it and trigger_all() merely logs. The file also drives a task to completion for synchronous
 * callers outside the runtime's workers.
 */
#include "agent/agent/hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/log.hpp"

namespace agent::agent::hooks {

namespace {
constexpr const char* kTarget = "agent::agent::hooks";
}

std::string_view to_string(HookEvent event) {
  switch (event) {
    case HookEvent::BeforeToolCall: return "before_tool_call";
    case HookEvent::AfterToolCall: return "after_tool_call";
    case HookEvent::BeforeLlmCall: return "before_llm_call";
    case HookEvent::AfterLlmCall: return "after_llm_call";
    case HookEvent::OnMessage: return "on_message";
    case HookEvent::OnComplete: return "on_complete";
    case HookEvent::OnError: return "on_error";
  }
  // Reached only for a value that is none of the enumerators.
  return "on_error";
}

// Const because it alters the shared table and not the handle. A hook registered twice for an
// event runs twice.
void HookRegistry::register_hook(HookEvent event, std::shared_ptr<AgentHook> hook) const {
  std::lock_guard lock(table_->mutex);
  table_->hooks[event].push_back(std::move(hook));
}

std::vector<std::shared_ptr<AgentHook>> HookRegistry::get_hooks(HookEvent event) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->hooks.find(event);
  if (it == table_->hooks.end()) return {};
  return it->second;
}

core::rt::Task<HookDecision> HookRegistry::trigger(HookEvent event, HookContext context) const {
  // As this is a snapshot, a hook may register another hook while it runs; the new one takes part
  // from the next firing.
  const auto hooks = get_hooks(event);
  HookDecision remembered = HookDecision::Continue();
  for (const auto& hook : hooks) {
    // Stays empty when the hook throws, which is how the failure is recognised after the handlers.
    std::optional<HookDecision> decision;
    try {
      decision.emplace(co_await hook->on_event(event, context));
    } catch (const boost::system::system_error& e) {
      // Cancellation of the run is not a failure of the hook.
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (...) {
    }
    if (!decision) {
      co_return HookDecision::Error(fmt::format("hook panicked while handling event '{}'", to_string(event)));
    }
    switch (decision->kind()) {
      case HookDecision::Kind::Continue: break;
      // An abort does not end the loop: later hooks still run, and one of them may turn the result
      // into an Error. Abort then Continue gives Abort; Abort then Error gives Error.
      case HookDecision::Kind::Abort: remembered = HookDecision::Abort(); break;
      case HookDecision::Kind::Error: co_return std::move(*decision);
    }
  }
  co_return remembered;
}

core::rt::Task<void> HookRegistry::trigger_all(HookEvent event, HookContext context) const {
  const auto decision = co_await trigger(event, std::move(context));
  switch (decision.kind()) {
    case HookDecision::Kind::Error:
      TVKO_WARN(kTarget, "Hook trigger returned Error during trigger_all for event '{}': {}", to_string(event),
                decision.text());
      break;
    case HookDecision::Kind::Abort:
      TVKO_DEBUG(kTarget, "Hook trigger returned Abort during trigger_all for event '{}'", to_string(event));
      break;
    case HookDecision::Kind::Continue:
      break;
  }
}

namespace detail {

void run_locally(core::rt::Task<void> task) {
  boost::asio::io_context local;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(local, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // Returns once the loop has no work left. A task still waiting on something outside this loop
  // would leave done false, which the next line reports instead of treating it as success.
  local.run();
  if (!done) throw core::Panic("block_on_future: the task never completed");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace agent::agent::hooks
