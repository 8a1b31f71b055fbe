// The configuration readers (TOML, YAML, JSON; the first byte picks one): any
// text ends with a value or an error of the format's kind, and a value nests
// no deeper than the JSON reader allows.
#include <cstdint>
#include <string_view>

#include "config/parse.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr config::ConfigFormat kFormats[] = {config::ConfigFormat::Toml, config::ConfigFormat::Yaml,
                                                      config::ConfigFormat::Json};
  auto format = kFormats[data[0] % 3];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = config::parse::parse(format, text);
  if (parsed.ok()) {
    // Whatever was read, the JSON reader takes back (depth limits agree).
    auto back = core::json::parse(core::json::to_string(*parsed));
    FUZZ_CHECK(back.ok());
  } else {
    auto kind = parsed.error().kind();
    FUZZ_CHECK(kind == (format == config::ConfigFormat::Toml   ? config::ConfigError::Kind::TomlParse
                        : format == config::ConfigFormat::Yaml ? config::ConfigError::Kind::YamlParse
                                                               : config::ConfigError::Kind::Json));
  }
  return 0;
}
