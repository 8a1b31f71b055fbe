#include "agent/agent/remote.hpp"

namespace agent::agent::remote {

std::shared_ptr<react::tool::registry::Tool> make_remote_agent_tool(std::string, std::string, BusSessionHandle) {
  return nullptr;
}

}  // namespace agent::agent::remote
