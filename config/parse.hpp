// Readers of the three file formats, each yielding a JSON value. Error texts
// name the kind of fault and its position only: they never quote the file's
// text, so a secret in a broken file does not leak into messages.
#pragma once

#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace config::parse {

core::Result<core::json::Value, ConfigError> parse_json(std::string_view text);
core::Result<core::json::Value, ConfigError> parse_yaml(std::string_view text);
core::Result<core::json::Value, ConfigError> parse_toml(std::string_view text);

core::Result<core::json::Value, ConfigError> parse(ConfigFormat format, std::string_view text);

// The reader's reason with any quoted or echoed input removed.
std::string redact_reason(std::string_view reason);

}  // namespace config::parse
