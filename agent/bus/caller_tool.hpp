// AgentCallerTool: an agent served on a bus key, offered as one synchronous
// tool. Each run is one agent RPC call through the tool's client.
#pragma once

#include <string>
#include <string_view>

#include "agent/bus/client.hpp"
#include "react/tool/registry.hpp"

namespace agent::bus {

class AgentCallerTool : public react::tool::registry::Tool {
 public:
  AgentCallerTool(std::string name, AgentRpcClient client) : name_(std::move(name)), client_(std::move(client)) {}

  std::string_view name() const override { return name_; }
  std::string description() const override;
  // Chooses the method from the arguments ("method", else "tool_name" gives
  // tool/call, else "task" gives llm/run, else tool/list) and blocks until the
  // remote call is done; on a runtime worker the worker's place is lent out.
  react::tool::registry::ToolResult run(const Value& args) const override;
  react::tool::descriptor::ToolDefinition to_openai_definition() const override;

  core::rt::Task<core::Result<Value, ToolError>> call(std::string tool_name, Value args) const {
    return client_.call(std::move(tool_name), std::move(args));
  }
  core::rt::Task<core::Result<Value, ToolError>> llm_run(std::string task) const {
    return client_.llm_run(std::move(task));
  }
  core::rt::Task<core::Result<Value, ToolError>> stream_run(std::string task) const {
    return client_.stream_run(std::move(task));
  }
  core::rt::Task<core::Result<Value, ToolError>> list_tools() const { return client_.list_tools(); }

  const AgentRpcClient& client() const { return client_; }

 private:
  std::string name_;
  AgentRpcClient client_;
};

}  // namespace agent::bus
