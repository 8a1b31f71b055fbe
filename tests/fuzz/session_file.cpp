// The session file reader: any text reads or fails cleanly; a session read
// and written again writes the same text.
#include <cstdint>
#include <string_view>

#include "agent/agent/context.hpp"
#include "check.hpp"

using agent::agent::context::AgentSession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = AgentSession::from_file_text(text);
  if (!session.ok()) return 0;
  std::string once = session->to_file_text();
  auto again = AgentSession::from_file_text(once);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->to_file_text() == once);
  return 0;
}
