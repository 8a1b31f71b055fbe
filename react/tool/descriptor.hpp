// The OpenAI function-tool description a tool gives of itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace react::tool::descriptor {

struct ToolDefinition {
  std::string type = "function";
  std::string name;
  std::string description;
  std::optional<core::json::Value> parameters;

  // type "function", the name and description, no parameters.
  static ToolDefinition make(std::string_view name, std::string description) {
    return ToolDefinition{"function", std::string(name), std::move(description), std::nullopt};
  }

  bool operator==(const ToolDefinition&) const = default;
};

}  // namespace react::tool::descriptor
