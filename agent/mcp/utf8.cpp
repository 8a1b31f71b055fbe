/*
 * Shortens a view from the right, decoding one character per pass until it meets one that is not
 * Unicode white space. Only the view changes; the bytes it points to stay as they are.
 */
#include "agent/mcp/utf8.hpp"

#include <cstdint>

namespace agent::mcp::utf8 {

namespace {

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto lead = static_cast<unsigned char>(s[start]);
    std::uint32_t cp;
    std::size_t len = s.size() - start;
    // The length must match the lead byte: E3 80 80 decodes to 0x3000 with len 3 and is cut, while
    // a lone continuation byte ends the trimming.
    if (lead < 0x80 && len == 1) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0 && len == 2) {
      cp = ((lead & 0x1F) << 6) | (s[start + 1] & 0x3F);
    } else if ((lead & 0xF0) == 0xE0 && len == 3) {
      cp = ((lead & 0x0F) << 12) | ((s[start + 1] & 0x3F) << 6) | (s[start + 2] & 0x3F);
    } else {
      return s;  // not a space (or not well-formed): stop here
    }
    if (!is_space(cp)) return s;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace agent::mcp::utf8
