// Debug text of a string: double-quoted, with quotes, backslashes, control
// characters, non-printable characters and combining marks escaped.
#pragma once

#include <string>
#include <string_view>

namespace react::tool {

// "a\"b\n" style quoting; other non-printable code points (and combining marks)
// as \u{hex}. Invalid UTF-8 bytes are written as \u{fffd}.
std::string debug_quote(std::string_view text);

}  // namespace react::tool
