/*
 * Holds the ordered plugin list and sends values through it. The five on_ methods share one
 * pattern: each takes a copy of the list and gives chain() a lambda that picks the matching plugin
 * method. Each plugin receives what the previous one returned, and the lock is released before the
 * first of them runs.
 */
#include "agent/agent/plugin.hpp"

namespace agent::agent::plugin {

namespace {

// Passes the value through every plugin; an absent result ends the chain.
template <class T, class Op>
core::rt::Task<std::optional<T>> chain(std::vector<std::shared_ptr<AgentPlugin>> plugins, T value, Op op) {
  // The list is held by value in the coroutine, so the plugins stay alive across suspensions even
  // if the registry goes away. With an empty list the value comes back unchanged.
  for (const auto& plugin : plugins) {
    auto step = op(*plugin, std::move(value));
    std::optional<T> next = co_await std::move(step);
    // Later plugins do not see a value that was given up. Otherwise value, moved from above, is
    // refilled before the next round.
    if (!next) co_return std::nullopt;
    value = std::move(*next);
  }
  co_return std::optional<T>(std::move(value));
}

}  // namespace

void PluginRegistry::register_plugin(std::shared_ptr<AgentPlugin> plugin) const {
  std::lock_guard lock(list_->mutex);
  list_->entries.push_back(std::move(plugin));
  // Stored under the lock, after the push, so the count follows the list. Callers test it to skip
  // the chain, and so notice a plugin registered during a run at their next test.
  list_->count.store(list_->entries.size(), std::memory_order_release);
}

std::vector<std::shared_ptr<AgentPlugin>> PluginRegistry::plugins() const {
  std::lock_guard lock(list_->mutex);
  return list_->entries;
}

core::rt::Task<std::optional<LlmRequestWrapper>> PluginRegistry::on_llm_request(LlmRequestWrapper request) const {
  auto passing = chain(plugins(), std::move(request),
                       [](AgentPlugin& p, LlmRequestWrapper v) { return p.on_llm_request(std::move(v)); });
  co_return co_await std::move(passing);
}

// AgentReActApp passes a copy of the response here and keeps its own when the result is absent.
core::rt::Task<std::optional<ChatCompletionResponse>> PluginRegistry::on_llm_response(
    ChatCompletionResponse response) const {
  auto passing = chain(plugins(), std::move(response),
                       [](AgentPlugin& p, ChatCompletionResponse v) { return p.on_llm_response(std::move(v)); });
  co_return co_await std::move(passing);
}

// An absent result does not cancel the tool call in AgentReActApp, which then goes on with the
// arguments it had.
core::rt::Task<std::optional<ToolCallWrapper>> PluginRegistry::on_tool_call(ToolCallWrapper call) const {
  auto passing = chain(plugins(), std::move(call),
                       [](AgentPlugin& p, ToolCallWrapper v) { return p.on_tool_call(std::move(v)); });
  co_return co_await std::move(passing);
}

core::rt::Task<std::optional<ToolResultWrapper>> PluginRegistry::on_tool_result(ToolResultWrapper result) const {
  auto passing = chain(plugins(), std::move(result),
                       [](AgentPlugin& p, ToolResultWrapper v) { return p.on_tool_result(std::move(v)); });
  co_return co_await std::move(passing);
}

// Here an absent result has a visible effect: AgentStream::next() skips the token and reads on.
core::rt::Task<std::optional<StreamTokenWrapper>> PluginRegistry::on_stream_token(StreamTokenWrapper token) const {
  auto passing = chain(plugins(), std::move(token),
                       [](AgentPlugin& p, StreamTokenWrapper v) { return p.on_stream_token(std::move(v)); });
  co_return co_await std::move(passing);
}

}  // namespace agent::agent::plugin
