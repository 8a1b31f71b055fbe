// Small text helpers shared by the agent's tools, skills and session.
#pragma once

#include <string>
#include <string_view>

namespace agent::text {

// Full Unicode lower-casing of well-formed UTF-8 text.
std::string to_lower(std::string_view s);
// The first `n` characters (Unicode scalar values) of well-formed UTF-8 text.
std::string take_chars(std::string_view s, std::size_t n);

// The error text for a path holding a NUL byte, which would cut it short.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
// Whether `path` holds a NUL byte.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace agent::text
