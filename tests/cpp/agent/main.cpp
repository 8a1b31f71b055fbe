// Runs the agent tests, or, with the flag of rpc_support.hpp, the peer
// process one of them starts.
#include <gtest/gtest.h>

#include <cstring>

#include "rpc_support.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], agent_test::kServeAgentFlag) == 0) {
    return agent_test::serve_agent_until_stdin_closes();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
