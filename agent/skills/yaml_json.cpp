/*
 * Turns YAML text into a JSON value, folding every parse error into an empty optional.
 */
#include "agent/skills/yaml_json.hpp"

#include "core/yaml.hpp"

namespace agent::skills {

std::optional<core::json::Value> yaml_to_json(std::string_view text) {
  auto parsed = core::yaml::parse(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace agent::skills
