/*
 * Stores tools by name and runs them according to their kind. call looks up the entry, hands
 * synchronous tools to the runtime as a job, and awaits asynchronous ones directly.
 */
#include "react/tool/registry.hpp"

namespace react::tool::registry {

core::rt::Task<ToolStreamResult> AsyncTool::run_streaming(core::json::Value) const {
  co_return core::Err{ToolError::Failed("Streaming not supported")};
}

std::string_view ToolVariant::name() const {
  if (v_.index() == 0) return std::get<0>(v_)->name();
  return std::get<1>(v_)->name();
}

std::shared_ptr<const Tool> ToolVariant::as_sync() const {
  return v_.index() == 0 ? std::get<0>(v_) : nullptr;
}

std::shared_ptr<const AsyncTool> ToolVariant::as_async() const {
  return v_.index() == 1 ? std::get<1>(v_) : nullptr;
}

void ToolRegistry::register_tool(ToolVariant tool) {
  // The key is copied before the tool is moved, since name() returns only a view.
  std::string key(tool.name());
  tools_->insert(std::move(key), std::move(tool));
}

core::rt::Task<ToolResult> ToolRegistry::call(std::string name, core::json::Value args) const {
  auto entry = tools_->get(name);
  if (!entry) co_return core::Err{ToolError::NotFound(std::move(name))};
  if (auto tool = entry->as_sync()) {
    // A synchronous tool may block: it runs off the workers. One that watches
    // cancellation is waited for until it has stopped.
    auto job = [tool, args = std::move(args)] { return tool->run(args); };
    if (!tool->watches_cancellation()) {
      auto call = core::rt::blocking(std::move(job));
      co_return co_await std::move(call);
    }
    auto call = core::rt::run_cancellable(std::move(job));
    co_return co_await std::move(call);
  }
  // as_sync gave null, so the variant holds the asynchronous kind. The local pointer keeps the
  // tool alive across the await.
  auto tool = entry->as_async();
  co_return co_await tool->run(args);
}

}  // namespace react::tool::registry
