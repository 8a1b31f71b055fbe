// The JSON reader: what it accepts, the writer writes back to a text that
// reads to the same value (and the same text again); its tree mode agrees
// with it on every input, errors and positions included.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/json_tree.hpp"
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
  auto tree = core::json::parse_tree(text);
  FUZZ_CHECK(tree.ok() == value.ok());
  if (tree.ok()) {
    FUZZ_CHECK(core::json::to_string(core::json::to_value(*tree)) == core::json::to_string(*value));
  } else {
    FUZZ_CHECK(tree.error().display() == value.error().display());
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
