// The JSON reader: what it accepts, the writer writes back to a text that
// reads to the same value (and the same text again).
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = core::json::parse(text);
  if (value.ok()) {
    std::string once = core::json::to_string(*value);
    auto again = core::json::parse(once);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(core::json::to_string(*again) == once);
    auto pretty = core::json::parse(core::json::to_string_pretty(*value));
    FUZZ_CHECK(pretty.ok() && core::json::to_string(*pretty) == once);
  }
  auto record = core::json::parse_record(text);
  FUZZ_CHECK(record.ok() == value.ok());
  if (record.ok()) {
    std::string once = core::json::to_string(*record);
    auto again = core::json::parse_record(once);
    FUZZ_CHECK(again.ok() && core::json::to_string(*again) == once);
  }
  return 0;
}
