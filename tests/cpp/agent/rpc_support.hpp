// Reading an agent RPC token stream to its end as short lines, for the RPC tests.
#pragma once

#include <string>
#include <vector>

#include "agent/bus/client.hpp"
#include "agent_support.hpp"

namespace agent_test {

// Given as the only argument, the test binary serves an agent over the bus
// instead of running tests (the peer process of the two-process test).
inline constexpr const char* kServeAgentFlag = "--serve-agent-over-bus";
int serve_agent_until_stdin_closes();

// "text T", "call NAME ID ARGS" (ID "-" when absent), "done", "error TEXT".
inline std::vector<std::string> read_tokens(agent::bus::RpcTokenStream& tokens) {
  using react::llm::response::StreamToken;
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    auto item = run(tokens.next());
    if (!item) break;
    if (!item->ok()) {
      out.push_back("error " + item->error().text());
      continue;
    }
    const auto& t = item->value();
    if (auto* x = t.get_if<StreamToken::Text>()) out.push_back("text " + x->text);
    if (auto* c = t.get_if<StreamToken::ToolCall>()) {
      out.push_back("call " + c->name + " " + c->id.value_or("-") + " " + core::json::to_string(c->args));
    }
    if (t.is<StreamToken::Done>()) out.push_back("done");
  }
  return out;
}

}  // namespace agent_test
