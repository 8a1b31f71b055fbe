// Small text helpers shared by the agent's tools, skills and session.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace agent::text {

// Full Unicode lower-casing of well-formed UTF-8 text.
std::string to_lower(std::string_view s);
using core::utf8::take_chars;

}  // namespace agent::text
