// The MCP protocol records: a reply read from text, and every payload reader
// over the parsed value. What reads writes a value that reads again.
#include <cstdint>
#include <string_view>

#include "agent/mcp/protocol.hpp"
#include "check.hpp"

namespace p = agent::mcp::protocol;

namespace {

template <class Read>
void round_trip(const core::json::Value& v, Read read) {
  auto first = read(v);
  if (!first.ok()) return;
  auto written = first->to_value();
  auto second = read(written);
  FUZZ_CHECK(second.ok());
  FUZZ_CHECK(second->to_value() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)p::read_response(text);
  auto value = core::json::parse(text);
  if (!value.ok()) return 0;
  const auto& v = *value;
  (void)p::read_response_value(v);
  (void)p::read_error(v);
  round_trip(v, p::read_capabilities);
  round_trip(v, p::read_tool);
  round_trip(v, p::read_resource);
  round_trip(v, p::read_prompt);
  round_trip(v, p::read_prompt_argument);
  round_trip(v, p::read_resource_result);
  round_trip(v, p::read_resource_contents);
  (void)p::read_tools(v);
  (void)p::read_resources(v);
  (void)p::read_prompts(v);
  return 0;
}
