// The UTF-8 module: decoding, replacement, white space, counting characters
// and debug quoting.
#include "core/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace utf8 = core::utf8;

// Ill-formed input, with its lossy form: one U+FFFD per maximal invalid subpart.
TEST(Utf8Decode, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t bad_at;
    std::string lossy;
  };
  const std::string R(utf8::kReplacement);
  const std::vector<Case> cases = {
      {"", true, 0, ""},
      {"plain ascii text, long enough for the wide scan", true, 0, "plain ascii text, long enough for the wide scan"},
      {"h\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x8e\x89", true, 0, "h\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x8e\x89"},
      {"\xf4\x8f\xbf\xbf", true, 0, "\xf4\x8f\xbf\xbf"},                 // U+10FFFF
      {"ab\xff", false, 2, "ab" + R},                                     // never a lead byte
      {"\xc0\xaf", false, 0, R + R},                                      // overlong lead
      {"\xe0\x80\xaf", false, 0, R + R + R},                              // overlong three bytes
      {"\xed\xa0\x80", false, 0, R + R + R},                              // surrogate
      {"\xf4\x90\x80\x80", false, 0, R + R + R + R},                      // past U+10FFFF
      {"\xe4\xb8", false, 0, R},                                          // cut short: one subpart
      {"\xf0\x9f\x8e", false, 0, R},
      {"\xe4\xb8x", false, 0, R + "x"},
      {"a\x80\x80" "b", false, 1, "a" + R + R + "b"},                          // lone continuations
      {"12345678\xc3", false, 8, "12345678" + R},                         // after the wide scan
  };
  for (const auto& c : cases) {
    std::size_t bad_at = 99;
    EXPECT_EQ(utf8::valid(c.in, &bad_at), c.valid) << c.in;
    if (!c.valid) {
      EXPECT_EQ(bad_at, c.bad_at) << c.in;
    }
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8Decode, AppendEncodesEachLength) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'A', "A"}, {0xE9, "\xc3\xa9"}, {0x4E16, "\xe4\xb8\x96"}, {0x1F389, "\xf0\x9f\x8e\x89"}};
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    utf8::append(out, cp);
    EXPECT_EQ(out, bytes);
    char32_t back = 0;
    std::size_t bad = 0;
    EXPECT_EQ(utf8::decode(out, 0, back, bad), bytes.size());
    EXPECT_EQ(back, cp);
  }
}

TEST(Utf8Ascii, CopiesWholeAndTellsWhetherAscii) {
  // Lengths around the copy's pieces and the check's words, one non-ASCII
  // byte at either end or nowhere.
  for (std::size_t len : {0, 1, 31, 32, 33, 8191, 8192, 8193, 65536 + 9}) {
    for (int bad : {-1, 0, 1}) {
      if (len == 0 && bad >= 0) continue;
      std::string text(len, 'a');
      for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
      if (bad == 0) text.front() = '\xc3';
      if (bad == 1) text.back() = '\x80';
      std::string out(len, '\0');
      EXPECT_EQ(utf8::copy_ascii(out.data(), text), bad < 0) << len << " " << bad;
      EXPECT_EQ(out, text) << len << " " << bad;
      EXPECT_EQ(utf8::ascii(text), bad < 0);
    }
  }
}

// A character split between pieces comes out whole; an incomplete tail is
// replaced only at the end.
TEST(Utf8Decoder, JoinsCharactersAcrossPieces) {
  const std::string text = "a\xf0\x9f\x8e\x89" "b\xe4\xb8\x96";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    utf8::Decoder d;
    std::string out = d.push(text.substr(0, cut));
    out += d.push(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, text) << cut;
  }
  utf8::Decoder d;
  EXPECT_EQ(d.push("x\xe4\xb8"), "x");
  EXPECT_EQ(d.finish(), std::string(utf8::kReplacement));
  EXPECT_EQ(d.push("\xff\xe4"), std::string(utf8::kReplacement));
  EXPECT_EQ(d.push("y"), std::string(utf8::kReplacement) + "y");
}

TEST(Utf8Space, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string start, end, both;
  };
  // NBSP, NEL, ogham space, en quad, hair space, line and paragraph separators,
  // narrow NBSP, medium math space, ideographic space.
  const std::string spaces =
      "\xc2\xa0\xc2\x85\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f"
      "\xe3\x80\x80 \t\n\v\f\r";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n ", "", "", ""},
      {spaces + "x y" + spaces, "x y" + spaces, spaces + "x y", "x y"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
       "\xe2\x80\x8bx\xe2\x80\x8b"},                                   // zero-width space is not white space
      {"\xe3\x80\x81", "\xe3\x80\x81", "\xe3\x80\x81", "\xe3\x80\x81"},  // ideographic comma
      {" \xff ", "\xff ", " \xff", "\xff"},                               // stops at invalid bytes
      {"a \xa0", "a \xa0", "a \xa0", "a \xa0"},                           // a lone continuation, not NBSP
      {"\xe2\x80 ", "\xe2\x80 ", "\xe2\x80", "\xe2\x80"},
      {"\xe9\xbe\x8d ", "\xe9\xbe\x8d ", "\xe9\xbe\x8d", "\xe9\xbe\x8d"},  // 0x8d tail: not NEL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(utf8::trim_end(c.in), c.end) << c.in;
    EXPECT_EQ(utf8::trim(c.in), c.both) << c.in;
  }
  EXPECT_TRUE(utf8::is_space(0x3000));
  EXPECT_FALSE(utf8::is_space(0x200B));
  EXPECT_FALSE(utf8::is_space(0x180E));
}

TEST(Utf8Chars, TakesWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"\xe4\xb8\x96\xe7\x95\x8c!", 2, "\xe4\xb8\x96\xe7\x95\x8c"},
      {"\xf0\x9f\x8e\x89\xf0\x9f\x8e\x89", 1, "\xf0\x9f\x8e\x89"},
      {"\xff\xfe" "ab", 2, "\xff\xfe"},         // each invalid byte counts as one
      {"\xe4\xb8x", 1, "\xe4\xb8"},           // a cut sequence counts as one, never split further
      {"a\xf0\x9f", 5, "a\xf0\x9f"},          // never reads past the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::take_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(Utf8DebugQuote, KeepsPrintableUnicodeAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"héllo 世界 🎉", "\"héllo 世界 🎉\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x7f", "\"\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},        // zero-width space
      {"\xc2\xa0", "\"\\u{a0}\""},              // no-break space
      {"\xff", "\"\\u{fffd}\""},                // not UTF-8
      {"\xe0\xa6\x81", "\"\\u{981}\""},          // Mn, Bengali candrabindu
      {"\xe0\xac\xbe", "\"\\u{b3e}\""},          // Mc, Oriya vowel sign aa
      {"\xe2\x83\x9d", "\"\\u{20dd}\""},         // Me, enclosing circle
      {"\xf0\x91\x82\xbd", "\"\\u{110bd}\""},    // Cf, Kaithi number sign
      {"\xf0\x93\x90\xb0", "\"\\u{13430}\""},    // Cf, hieroglyph format control
      {"\xcd\xb8", "\"\\u{378}\""},              // unassigned
      {"\xe2\x80\xa8", "\"\\u{2028}\""},         // line separator
      {"\xe3\x80\x80", "\"\\u{3000}\""},         // ideographic space
      {"\xf4\x8f\xbf\xbd", "\"\\u{10fffd}\""},   // private use
      {"\xef\xbf\xbd \xf0\x9f\x98\x80", "\"\xef\xbf\xbd \xf0\x9f\x98\x80\""},  // printable symbols stay
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::debug_quote(c.in), c.out) << c.in;
}

}  // namespace
