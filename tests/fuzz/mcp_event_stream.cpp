// The MCP event-stream reader: the body fed whole, cut once at any byte, or
// byte by byte gives the same reply (or the same error).
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/mcp/http_transport.hpp"
#include "check.hpp"

namespace t = agent::mcp::http_transport;

namespace {

std::string outcome(const core::Result<std::string, t::HttpTransportError>& r) {
  return r.ok() ? "ok:" + *r : "error:" + r.error().display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string whole = outcome(t::HttpTransport::parse_sse_response(body));
  std::size_t step = size <= 64 ? 1 : size / 64;
  for (std::size_t cut = 0; cut <= size; cut += step) {
    t::SseReader reader;
    if (!reader.feed(body.substr(0, cut))) reader.feed(body.substr(cut));
    FUZZ_CHECK(outcome(reader.finish()) == whole);
  }
  t::SseReader reader;
  for (std::size_t i = 0; i < size; ++i) {
    if (reader.feed(body.substr(i, 1))) break;
  }
  FUZZ_CHECK(outcome(reader.finish()) == whole);
  return 0;
}
