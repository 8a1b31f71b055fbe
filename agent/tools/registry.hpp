// The agent's own tool table: sync and async tools, a schema cache and the
// names of tools that came from MCP servers. Changed copy-on-write by the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/concurrent_map.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "react/tool/registry.hpp"

namespace agent::tools::registry {

using react::tool::registry::AsyncTool;
using react::tool::registry::Tool;
using react::tool::registry::ToolResult;
using ToolError = react::tool::error::ToolError;

// The parameters a tool is offered with: those of its definition when it
// gives some, else its schema.
template <class T>
core::json::Value offered_parameters(const T& tool) {
  auto definition = tool.to_openai_definition();
  return definition.parameters ? std::move(*definition.parameters) : tool.json_schema();
}

class ToolRegistry {
 public:
  ToolRegistry() = default;
  ToolRegistry(const ToolRegistry& other);
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Refuses a second sync tool of the same name: Failed("duplicate tool: {}").
  core::Status<ToolError> register_tool(std::shared_ptr<Tool> tool);
  // Refuses a second async tool of the same name: Failed("duplicate async tool: {}").
  core::Status<ToolError> register_async(std::shared_ptr<AsyncTool> tool);

  std::shared_ptr<AsyncTool> get_async(std::string_view name) const;
  // The async tool of that exact name, else the first whose name ends with it.
  std::shared_ptr<AsyncTool> find_async(std::string_view name) const;
  std::vector<std::string> async_tool_names() const;

  // Runs a tool by name: an async tool (also found by name suffix) on a thread
  // of its own, unvalidated; a sync tool in place after validating its arguments.
  // Blocks the calling thread until the tool is done.
  ToolResult execute(std::string_view name, const core::json::Value& args) const;

  std::unordered_map<std::string, std::shared_ptr<Tool>> tools;
  std::unordered_map<std::string, std::shared_ptr<AsyncTool>> async_tools;
  // Schemas are shared with the tools that keep them, never copied.
  mutable core::ConcurrentMap<std::string, std::shared_ptr<const core::json::Value>> schemas;
  std::unordered_set<std::string> mcp_tools;
};

}  // namespace agent::tools::registry
