/*
 * Wires a remote agent into a local tool: the session and endpoint go into an RPC client, which
 * then moves into the returned tool.
 */
#include "agent/agent/remote.hpp"

#include "agent/bus/caller_tool.hpp"

namespace agent::agent::remote {

std::shared_ptr<react::tool::registry::Tool> make_remote_agent_tool(std::string tool_name, std::string endpoint,
                                                                    BusSessionHandle session) {
  ::agent::bus::AgentRpcClient client(std::move(endpoint), std::move(session));
  return std::make_shared<::agent::bus::AgentCallerTool>(std::move(tool_name), std::move(client));
}

}  // namespace agent::agent::remote
