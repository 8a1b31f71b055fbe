// Small UTF-8 helpers shared by the agent's tools and skills.
#pragma once

#include <string>
#include <string_view>

namespace agent::text {

// Full Unicode lower-casing of well-formed UTF-8 text.
std::string to_lower(std::string_view s);
// The first `n` characters (Unicode scalar values) of well-formed UTF-8 text.
std::string take_chars(std::string_view s, std::size_t n);

}  // namespace agent::text
