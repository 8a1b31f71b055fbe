/*
 * Reads and writes UTF-8 by hand, with decode as the one place that judges whether the bytes of a
 * sequence are well-formed. The other readers step through a string by the length it returns; when
 * that is 0, lossy decoding, counting and quoting skip bad_len bytes, while validation and
 * trimming stop. Decoder keeps the unfinished tail of one piece in pending_ and puts it before the
 * next, so finish has to follow the last push.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace core::utf8 {

namespace {

// Decodes `in` into `out`; with `hold_tail`, returns how many bytes at the
// end form an incomplete (but so far valid) sequence, left undecoded.
std::size_t decode_into(std::string_view in, std::string& out, bool hold_tail) {
  const std::size_t n = in.size();
  out.reserve(out.size() + n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(in[run]) < 0x80) ++run;
    // A run of ASCII goes over in one append, so decode is called only at a byte of 0x80 or above.
    if (run > i) {
      out.append(in.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    char32_t cp = 0;
    std::size_t bad_len = 0;
    std::size_t len = decode(in, i, cp, bad_len);
    if (len > 0) {
      out.append(in.data() + i, len);
      i += len;
      continue;
    }
    // bad_len reaches the end of the input when the bytes ran out, but also when the last byte can
    // never start a character; the lead byte range tells these apart. E2 82 at the end is held
    // back, a final FF is replaced at once.
    if (hold_tail && i + bad_len == n && static_cast<unsigned char>(in[i]) >= 0xC2 &&
        static_cast<unsigned char>(in[i]) <= 0xF4) {
      return n - i;  // incomplete at the end: wait for more
    }
    out.append(kReplacement);
    // bad_len is at least 1 here, so the loop moves on: E2 82 41 gives one replacement and then
    // "A".
    i += bad_len;
  }
  return 0;
}

struct Range {
  char32_t first, last;
};

// Non-printable characters and combining marks, from the Unicode categories.
constexpr Range kEscaped[] = {
#include "core/utf8_escapes.inc"
};

bool escaped(char32_t c) {
  // Finds the first range that starts after c, so only the one before it can contain c. This needs
  // the table sorted and without overlaps.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kEscaped) && c <= std::prev(it)->last;
}

void append_escape(std::string& out, char32_t cp) {
  out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

}  // namespace

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs i < s.size(). After a return of 0, cp may hold the bits of a partial sequence and must not
// be used.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad_len = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // Bounds for the second byte only; later bytes take 80 to BF. Raising lo after E0 and F0 shuts
  // out overlong forms, lowering hi after ED shuts out surrogates, and after F4 values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    cp = (cp << 6) | (t & 0x3F);
    // Counts only accepted bytes, so the byte that failed is read again as a possible start.
    bad_len = k + 1;
  }
  return len;
}

bool ascii(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  std::uint64_t high = 0;
  for (; n - i >= 32; i += 32) {
    // memcpy lets the words be loaded from any alignment. The high bits are gathered and tested
    // once at the end, with no early exit.
    std::uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    high |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

bool copy_ascii(char* out, std::string_view s) {
  constexpr std::size_t kPiece = std::size_t{8} << 10;
  bool all = true;
  // The check reads the copy just written. `out` needs room for s.size() bytes and must not
  // overlap `s`.
  for (std::size_t at = 0; at < s.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, s.size() - at);
    std::memcpy(out + at, s.data() + at, n);
    all = ascii(std::string_view(out + at, n)) && all;
  }
  return all;
}

bool valid(std::string_view s, std::size_t* bad_at) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII, 32 bytes and then eight at a time.
    while (n - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // The block is left for the finer steps below, which narrow down to the exact byte where
      // decode has to start.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t bad_len = 0;
    std::size_t len = decode(s, i, cp, bad_len);
    if (len == 0) {
      if (bad_at) *bad_at = i;
      return false;
    }
    i += len;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  decode_into(s, out, false);
  return out;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t bad_len = 0;
    const std::size_t len = decode(s, 0, cp, bad_len);
    if (len == 0 || !is_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at most three bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t bad_len = 0;
    const std::size_t len = decode(s, start, cp, bad_len);
    // The character must reach exactly to the end. For a space followed by a stray 80, decode at
    // the space returns 1 where 2 is needed, so trimming stops.
    if (len != s.size() - start || !is_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t bad_len = 0;
    const std::size_t len = decode(s, i, cp, bad_len);
    // Invalid bytes are skipped over as one character but stay unchanged in the result.
    i += len > 0 ? len : bad_len;
  }
  return std::string(s.substr(0, i));
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t bad_len = 0;
    std::size_t len = decode(text, i, cp, bad_len);
    if (len == 0) {
      append_escape(out, 0xFFFD);  // one replacement for each invalid sequence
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

std::string Decoder::push(std::string_view bytes) {
  std::string out;
  if (pending_.empty()) {
    std::size_t held = decode_into(bytes, out, true);
    // The tail is copied, at most three bytes, since the caller's bytes may be gone by the next
    // push.
    if (held > 0) pending_.assign(bytes.substr(bytes.size() - held));
    return out;
  }
  // Pushing E2 82 returns nothing and holds two bytes; pushing AC then decodes E2 82 AC as one
  // character.
  std::string joined = std::move(pending_);
  pending_.clear();
  joined.append(bytes);
  std::size_t held = decode_into(joined, out, true);
  if (held > 0) pending_ = joined.substr(joined.size() - held);
  return out;
}

std::string Decoder::finish() {
  std::string out;
  // Without hold_tail the held bytes become one replacement character; clearing them leaves the
  // decoder ready for a new stream.
  if (!pending_.empty()) decode_into(pending_, out, false);
  pending_.clear();
  return out;
}

}  // namespace core::utf8
