// UTF-8 helpers shared by every component: encoding, strict validation,
// lossy decoding (one U+FFFD per maximal invalid subpart, also across pieces),
// Unicode white space, counting characters and debug quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the encoding of scalar value `cp`.
void append(std::string& out, char32_t cp);

// Decodes the scalar value starting at `s[i]`. Returns its length, or 0 when
// the bytes there are not well-formed; `bad_len` then holds the length of the
// maximal invalid subpart (the bytes one replacement character stands for).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len);

// Whether `s` is well-formed (no overlong forms, surrogates or values past
// U+10FFFF). On failure `bad_at`, when given, gets the offset of the bad sequence.
bool valid(std::string_view s, std::size_t* bad_at = nullptr);

// Whether every byte of `s` is ASCII.
bool ascii(std::string_view s);

// Copies `s` to `out` and says whether every byte was ASCII: one read of `s`,
// each piece checked while it is in the cache.
bool copy_ascii(char* out, std::string_view s);

// `s` with each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// Whether `cp` is Unicode white space (the White_Space property).
bool is_space(char32_t cp);

// `s` without Unicode white space at its start, its end, or both. Trimming
// stops at an invalid sequence.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// The first `n` characters of `s`; an invalid sequence counts as one.
std::string take_chars(std::string_view s, std::size_t n);

// Debug text of a string: double-quoted, with quotes, backslashes, \n, \r, \t
// and \0 escaped, other non-printable code points and combining marks as
// \u{hex}, and each invalid sequence as \u{fffd}.
std::string debug_quote(std::string_view text);

// Lossy decoding of a byte stream that arrives in pieces: a character split
// between two pieces comes out whole.
class Decoder {
 public:
  // The text of `bytes`; an incomplete sequence at the end is held back.
  std::string push(std::string_view bytes);
  // What is still held back, replaced when incomplete.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace core::utf8
