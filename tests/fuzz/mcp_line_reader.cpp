// The MCP child-process line reader, over a `cat` child: the lines read back
// are the lines written, whatever their lengths and the read buffer's edges.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/transport.hpp"
#include "check.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"

namespace t = agent::mcp::transport;

namespace {

// Both pipes together hold the whole input, so writing before reading is safe.
constexpr std::size_t kMaxInput = 60 * 1024;

core::rt::Task<std::optional<bool>> echo(t::StdioTransport& tr, std::string text) {
  std::string expected = text + "\n";
  auto sent = co_await tr.send(std::move(text));
  FUZZ_CHECK(sent.ok());
  std::string got;
  while (got.size() < expected.size()) {
    auto line = co_await tr.read_line();
    FUZZ_CHECK(line.ok());
    FUZZ_CHECK(!line->empty() && line->back() == '\n');
    FUZZ_CHECK(line->find('\n') == line->size() - 1);
    got.append(*line);
  }
  FUZZ_CHECK(got == expected);
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<t::StdioTransport> cat = [] {
    auto started = t::StdioTransport::start("cat", {});
    FUZZ_CHECK(started.ok());
    return std::move(started).value();
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > kMaxInput || !core::utf8::valid(text)) return 0;
  core::rt::block_on(echo(*cat, std::string(text)));
  return 0;
}
