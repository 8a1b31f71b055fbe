// Small UTF-8 helpers for the MCP transports.
#pragma once

#include <string_view>

namespace agent::mcp::utf8 {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid(std::string_view s);

// `s` without Unicode white space at its right end.
std::string_view trim_end(std::string_view s);

}  // namespace agent::mcp::utf8
