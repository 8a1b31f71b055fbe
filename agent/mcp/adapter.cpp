#include "agent/mcp/adapter.hpp"

#include <optional>

#include "core/log.hpp"

namespace agent::mcp::adapter {

using core::Err;
using react::tool::error::ToolError;

namespace {

using CallResult = core::Result<core::json::Value, client::McpError>;

core::rt::Task<std::optional<CallResult>> call(std::shared_ptr<client::McpClient> client, std::string tool,
                                               core::json::Value args) {
  auto called = client->call_tool(std::move(tool), std::move(args));
  co_return co_await std::move(called);
}

}  // namespace

McpToolAdapter::McpToolAdapter(std::string name, std::string tool_name, std::string description,
                               std::shared_ptr<client::McpClient> client, core::json::Value input_schema)
    : name_(std::move(name)),
      tool_name_(std::move(tool_name)),
      description_(std::move(description)),
      client_(std::move(client)),
      input_schema_(std::move(input_schema)) {}

react::tool::descriptor::ToolDefinition McpToolAdapter::to_openai_definition() const {
  auto definition = react::tool::descriptor::ToolDefinition::make(name_, description_);
  if (input_schema_.is_object()) definition.parameters = input_schema_;
  return definition;
}

react::tool::registry::ToolResult McpToolAdapter::run(const core::json::Value& args) const {
  std::optional<CallResult> result;
  try {
    result = core::rt::block_on(call(client_, tool_name_, args));
  } catch (const std::exception& e) {
    TVKO_ERROR("agent::mcp::adapter", "[MCP] tool {} aborted: {}", name_, e.what());
  }
  if (!result) return Err{ToolError::Failed("Channel error: receiving on a closed channel")};
  if (!result->ok()) return Err{ToolError::Failed(result->error().display())};
  return std::move(*result).value();
}

}  // namespace agent::mcp::adapter
