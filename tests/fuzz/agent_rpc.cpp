// The agent RPC readers: any text reads or fails cleanly; the server's reader
// agrees with the full reader (the same failures with the same messages, the
// same record but for `args` outside "tool/call"); syntax failures are those of
// the tree reader; what was read is written and read back unchanged.
#include <cstdint>
#include <string_view>

#include "agent/bus/rpc.hpp"
#include "check.hpp"
#include "core/json_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto full = agent::bus::read_request(text);
  auto served = agent::bus::read_served_request(text);
  FUZZ_CHECK(full.ok() == served.ok());
  auto tree = core::json::parse_tree(text);
  if (!tree.ok()) {
    FUZZ_CHECK(!full.ok());
    FUZZ_CHECK(full.error().display() == tree.error().display());
  }
  if (!full.ok()) {
    FUZZ_CHECK(served.error().display() == full.error().display());
  } else {
    FUZZ_CHECK(tree.ok());
    auto want = *full;
    if (want.method != agent::bus::kToolCall) want.args.reset();
    FUZZ_CHECK(*served == want);
    auto again = agent::bus::read_request(agent::bus::write_request(*full));
    FUZZ_CHECK(again.ok() && *again == *full);
  }

  auto response = agent::bus::read_response(text);
  auto decoded = agent::bus::decode_response(text);
  FUZZ_CHECK(response.ok() == decoded.ok());
  if (response.ok()) {
    auto again = agent::bus::read_response(agent::bus::write_response(*response));
    FUZZ_CHECK(again.ok() && *again == *response);
  }
  return 0;
}
