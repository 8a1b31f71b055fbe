/*
 * Turns Python task values and JSON values into message content. Python values become JSON first,
 * then both paths use read_part to recognise content parts. Values that give no part become
 * compact JSON text, except that json_to_content returns an array as a part list even when it is
 * empty.
 */
#include "tvko/content.hpp"

#include <optional>
#include <string>
#include <vector>

#include "tvko/utils.hpp"

namespace tvko_native::agent {

using core::json::Value;
using react::llm::types::Content;

namespace {

// The one content part that `value` reads as, if any.
std::optional<react::llm::types::ContentPart> read_part(const Value& value) {
  auto part = react::llm::types::read_part_value(value);
  if (!part.ok()) return std::nullopt;
  return std::move(part).value();
}

}  // namespace

Content json_to_content(const Value& value) {
  if (value.is_string()) return Content(value.get<std::string>());
  if (value.is_array()) {
    std::vector<react::llm::types::ContentPart> parts;
    for (const auto& element : value) {
      if (auto part = read_part(element)) parts.push_back(std::move(*part));
    }
    return Content(std::move(parts));
  }
  return Content(core::json::to_string(value));
}

Content py_value_to_content(py::handle value) {
  Value json = utils::py_to_json(value);
  if (json.is_string()) return Content(json.get<std::string>());
  if (json.is_array()) {
    Content parts = json_to_content(json);
    // Unreadable elements are dropped if at least one part was read; with none, the whole list
    // becomes text, so [] gives the text [].
    if (!parts.parts().empty()) return parts;
    return Content(core::json::to_string(json));
  }
  if (json.is_object()) {
    if (auto part = read_part(json)) return Content(std::vector{std::move(*part)});
  }
  return Content(core::json::to_string(json));
}

}  // namespace tvko_native::agent
