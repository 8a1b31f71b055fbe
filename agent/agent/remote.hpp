// How an agent makes a remote-agent tool: the agent only passes the bus
// session handle on, unchanged.
#pragma once

#include <memory>
#include <string>

#include "bus/session.hpp"
#include "react/tool/registry.hpp"

namespace agent::agent::remote {

// A shared handle to an open bus session.
using BusSessionHandle = ::bus::session::SessionHandle;

// An AgentCallerTool named `tool_name` around an AgentRpcClient for `endpoint`
// over `session`.
std::shared_ptr<react::tool::registry::Tool> make_remote_agent_tool(std::string tool_name, std::string endpoint,
                                                                    BusSessionHandle session);

}  // namespace agent::agent::remote
