// Small UTF-8 helpers for the MCP transports.
#pragma once

#include <string_view>

namespace agent::mcp::utf8 {


// `s` without Unicode white space at its right end.
std::string_view trim_end(std::string_view s);

}  // namespace agent::mcp::utf8
