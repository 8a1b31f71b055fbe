/*
 * Builds a quoted, escaped copy of a string one code point at a time. Short escapes are tried
 * first, then the range table decides between a hex escape and copying the original bytes.
 */
#include "react/tool/debug_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace react::tool {

namespace {

struct Range {
  char32_t first, last;
};

// Non-printable characters and combining marks, from the Unicode categories.
constexpr Range kEscaped[] = {
#include "react/tool/escape_table.inc"
};

// Finds the last range starting at or below c, then checks its end. The table must be sorted by
// first and free of overlaps. With ranges 10-20 and 30-40, 25 lands on the first range and fails
// 25 <= 20.
bool escaped(char32_t c) {
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kEscaped) && c <= std::prev(it)->last;
}

void append_escape(std::string& out, char32_t cp) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t bad_len = 0;
    std::size_t len = core::utf8::decode(text, i, cp, bad_len);
    if (len == 0) {
      append_escape(out, 0xFFFD);  // one replacement for each invalid sequence
      // Progress depends on decode setting bad_len above 0 for an invalid sequence.
      i += bad_len;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped(cp)) {
          append_escape(out, cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace react::tool
