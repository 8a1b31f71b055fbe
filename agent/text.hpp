// Small UTF-8 helpers shared by the agent's tools and skills.
#pragma once

#include <string>
#include <string_view>

namespace agent::text {

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// Decodes `s`, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view s);
// Full Unicode lower-casing of well-formed UTF-8 text.
std::string to_lower(std::string_view s);
// The first `n` characters (Unicode scalar values) of well-formed UTF-8 text.
std::string take_chars(std::string_view s, std::size_t n);

}  // namespace agent::text
