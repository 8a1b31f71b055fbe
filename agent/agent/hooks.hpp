// Hooks: user code that watches an agent run at seven points and may stop it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "react/engine/app.hpp"

namespace agent::agent::hooks {

using react::runtime::app::HookDecision;

enum class HookEvent : std::uint8_t {
  BeforeToolCall,
  AfterToolCall,
  BeforeLlmCall,
  AfterLlmCall,
  OnMessage,
  OnComplete,
  OnError,
};

// "before_tool_call", "after_tool_call", "before_llm_call", "after_llm_call",
// "on_message", "on_complete", "on_error".
std::string_view to_string(HookEvent event);

struct HookContext {
  std::string agent_id;
  std::unordered_map<std::string, std::string> metadata;

  explicit HookContext(std::string agent_id) : agent_id(std::move(agent_id)) {}
  // Inserts the pair or replaces the value of an existing key.
  void set(std::string key, std::string value) { metadata.insert_or_assign(std::move(key), std::move(value)); }
  // The value under `key`, if any.
  std::optional<std::string> get(const std::string& key) const {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->second;
  }
};

class AgentHook {
 public:
  virtual ~AgentHook() = default;
  // `context` stays valid until the returned task completes.
  virtual core::rt::Task<HookDecision> on_event(HookEvent event, const HookContext& context) = 0;
};

// Event to hooks in registration order. Copies share one table.
class HookRegistry {
 public:
  HookRegistry() : table_(std::make_shared<Table>()) {}

  void register_hook(HookEvent event, std::shared_ptr<AgentHook> hook) const;
  // A copy of the event's list; empty when it has none.
  std::vector<std::shared_ptr<AgentHook>> get_hooks(HookEvent event) const;

  // Runs the event's hooks one by one: the first Error (or a failing hook)
  // stops the firing and is returned; otherwise Abort when any hook aborted,
  // else Continue.
  core::rt::Task<HookDecision> trigger(HookEvent event, HookContext context) const;
  // Runs trigger on a copy of the context and only logs the outcome.
  core::rt::Task<void> trigger_all(HookEvent event, HookContext context) const;

 private:
  struct Table {
    core::sync::Mutex mutex;
    std::unordered_map<HookEvent, std::vector<std::shared_ptr<AgentHook>>> hooks;
  };
  std::shared_ptr<Table> table_;
};

// Runs `task` to completion from synchronous code and returns its result. On a
// runtime worker the worker's place is lent out while it waits; elsewhere the
// task is driven by a private event loop on the calling thread.
namespace detail {
// Drives `task` on a private event loop on the calling thread.
void run_locally(core::rt::Task<void> task);
}  // namespace detail

template <class T>
T block_on_future(core::rt::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    if (core::rt::on_worker_thread()) {
      core::rt::block_on(std::move(task));
    } else {
      detail::run_locally(std::move(task));
    }
  } else {
    // Spawned tasks need a default-constructible result: carry it in an optional.
    std::optional<T> out;
    auto fill = [](core::rt::Task<T> t, std::optional<T>& slot) -> core::rt::Task<void> {
      slot.emplace(co_await std::move(t));
    };
    if (core::rt::on_worker_thread()) {
      core::rt::block_on(fill(std::move(task), out));
    } else {
      detail::run_locally(fill(std::move(task), out));
    }
    return std::move(*out);
  }
}

}  // namespace agent::agent::hooks
