#include "agent/text.hpp"
#include "core/utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace agent::text {
namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0, bad = 0;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = core::utf8::decode(s, i, cp, bad);
    if (n == 0) {  // not expected for valid input; keep the byte as is
      out.push_back(s[i]);
      ++i;
      continue;
    }
    i += n;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x130) {
      // Full lower-casing of capital I with dot above: "i" and a combining dot.
      out += "i\xCC\x87";
    } else {
      char32_t low = loc != static_cast<locale_t>(0)
                         ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc))
                         : cp;
      core::utf8::append(out, low);
    }
  }
  return out;
}

}  // namespace agent::text
