// Checks tool arguments against a tool's JSON schema.
#pragma once

#include <string_view>

#include "agent/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace agent::tools::validator {

core::Status<error::ToolError> validate_object(const core::json::Value& schema, const core::json::Value& value);
core::Status<error::ToolError> validate_field(std::string_view field, const core::json::Value& schema,
                                              const core::json::Value& value);

}  // namespace agent::tools::validator
