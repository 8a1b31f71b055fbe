// Reads one YAML document into a JSON value.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace agent::skills {

// The single document of `text` as a JSON value; nullopt when the text does not
// parse, holds no document, or holds more than one.
std::optional<core::json::Value> yaml_to_json(std::string_view text);

}  // namespace agent::skills
