// McpToolAdapter: one tool of an MCP server offered to the agent as a
// synchronous Tool; each run forwards to the server's client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/mcp/client.hpp"
#include "react/tool/registry.hpp"

namespace agent::mcp::adapter {

class McpToolAdapter : public react::tool::registry::Tool {
 public:
  // `name` is the registered name ("{namespace}_{tool}"), `tool_name` the
  // server's own name for the tool, `input_schema` the schema the server
  // listed for it (offered to the model; arguments are not checked against it).
  McpToolAdapter(std::string name, std::string tool_name, std::string description,
                 std::shared_ptr<client::McpClient> client, core::json::Value input_schema = {});

  std::string_view name() const override { return name_; }
  std::string description() const override { return description_; }
  // Blocks the calling thread until the server answers; on a runtime worker
  // the worker's place is lent to another thread meanwhile. Once the job's
  // CancelToken is cancelled the call is cancelled too (it lets go of the
  // transport and sends nothing more) and this returns at once.
  react::tool::registry::ToolResult run(const core::json::Value& args) const override;
  bool watches_cancellation() const override { return true; }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override;

  const std::string& tool_name() const { return tool_name_; }
  const std::shared_ptr<client::McpClient>& client() const { return client_; }

 private:
  std::string name_;
  std::string tool_name_;
  std::string description_;
  std::shared_ptr<client::McpClient> client_;
  core::json::Value input_schema_;
};

}  // namespace agent::mcp::adapter
