/*
 * Checks the bus payload codec together with the fixed texts and conversions around it. A text of
 * up to eight bytes becomes one eight-byte block padded with 0xFF; a longer one is stored whole,
 * followed by an eight-byte trailer with its length and a signed offset back to its start.
 * Decoding therefore starts from the last eight bytes and must refuse a range or text that doesn't
 * hold up. The remaining tests fix error messages, the session configuration text and the timeout
 * rounding.
 */
#include <sys/mman.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/codec.hpp"
#include "bus/error.hpp"
#include "bus/query.hpp"
#include "bus/session.hpp"
#include "support.hpp"

namespace {

using bus::codec::Bytes;
using bus::codec::Codec;
using bus::error::ZenohError;
using bus_test::from_hex;
using bus_test::hex;

// The first four trailer bytes hold the length: its low six bits with 0x80 set, then the higher
// bits in little-endian order. 100 is 64 + 36, giving a4 01 00 00. The last four are the negative
// offset from the trailer's start, so 9cffffff is -100. A UTF-8 text can't begin with a byte from
// 0x80 to 0xBF, which keeps the two forms apart.
TEST(Codec, EncodesTheTabledLayout) {
  struct Case {
    std::string text;
    std::string root;  // hex of the bytes after the text (whole payload for the short form)
  };
  const std::vector<Case> cases = {
      {"", "ffffffffffffffff"},
      {"abc", "616263ffffffffff"},
      {"abcdefgh", "6162636465666768"},
      {"abcdefghi", "8900000" "0f7ffffff"},
      {std::string(64, 'x'), "80010000c0ffffff"},
      {std::string(100, 'y'), "a40100009cffffff"},
      {std::string(8, '\x7f'), "7f7f7f7f7f7f7f7f"},
  };
  for (const auto& c : cases) {
    auto out = Codec::encode(c.text);
    ASSERT_TRUE(out.ok()) << c.text;
    const auto& bytes = out.value();
    if (c.text.size() <= 8) {
      EXPECT_EQ(hex(bytes), c.root) << c.text;
    } else {
      ASSERT_EQ(bytes.size(), c.text.size() + 8);
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + c.text.size()), c.text);
      EXPECT_EQ(hex(Bytes(bytes.end() - 8, bytes.end())), c.root) << c.text.size();
    }
    auto back = Codec::decode(bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back.value(), c.text);
  }
}

TEST(Codec, RoundTripsAcrossLengthsAndUtf8) {
  // The lengths straddle the edges of the layout: 8 and 9 switch from the short to the long form,
  // and 63 and 64 carry the length into its second byte.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 4095u, 4096u, 70000u}) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += char('a' + i % 26);
    auto back = Codec::decode(Codec::encode(text).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), text);
  }
  // Multi-byte characters, including a short text whose bytes contain no 0xFF.
  for (std::string text : {"\xc3\xa9t\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80 smile \xe4\xb8\xad\xe6\x96\x87 text"}) {
    auto back = Codec::decode(Codec::encode(text).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), text);
  }
}

// The decoder accepts more than the encoder writes. In the last case the trailer starts at byte 4,
// and its length 1 and offset -4 select byte 0, "A"; the gap case goes back 10 bytes from byte 10
// to skip one filler byte.
TEST(Codec, DecodesWhatThePayloadLayoutAllows) {
  struct Case {
    const char* name;
    std::string payload_hex;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"long form with length zero, any offset", "8000000012345678", ""},
      {"short text after ignored leading bytes", "0000616263ffffffffff", "abc"},
      {"short form: first 0xFF at position 1", "41ff42ffffffffff", "A"},
      {"long text before a gap", "616263646566676869" "00" "89000000f6ffffff", "abcdefghi"},
      {"long form with an offset further back", "4142434481000000fcffffff", "A"},
  };
  for (const auto& c : cases) {
    auto got = Codec::decode(from_hex(c.payload_hex));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got.value(), c.text) << c.name;
  }
}

// The range cases break the arithmetic: with the trailer at byte 9, an offset of -16 points to -7,
// and length 9 at offset 0 overruns an eight-byte payload. The UTF-8 cases are well-formed blocks
// with bad text.
TEST(Codec, RefusesMalformedPayloads) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"five bytes", "6162636465"},
      {"seven bytes", "61626364656667"},
      {"offset before byte 0", "616263646566676869" "89000000f0ffffff"},
      {"range past the end", "89000000" "00000000"},
      {"length larger than the payload", "6162" "bf3f0000f8ffffff"},
      {"invalid UTF-8, short form", "c328ffffffffffff"},
      {"lone continuation byte", "80ffffffffffffff"},
      {"overlong encoding", "c0afffffffffffff"},
      {"surrogate", "eda080ffffffffff"},
      {"beyond U+10FFFF", "f4908080ffffffff"},
      {"truncated sequence at the end", "616263646566e282"},
  };
  for (const auto& [name, payload] : cases) {
    auto got = Codec::decode(from_hex(payload));
    EXPECT_FALSE(got.ok()) << name;
    if (!got.ok()) {
      EXPECT_FALSE(got.error().display().empty()) << name;
    }
  }
}

TEST(Codec, RefusesTextsOfTwoToTheThirtyBytes) {
  // Untouched anonymous pages: the refusal must not need to read the text.
  void* region = ::mmap(nullptr, Codec::kMaxLen, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not a null pointer.
  ASSERT_NE(region, MAP_FAILED);
  auto out = Codec::encode(std::string_view(static_cast<const char*>(region), Codec::kMaxLen));
  ::munmap(region, Codec::kMaxLen);
  // The region is unmapped before this point because a failing ASSERT leaves the test at once and
  // would skip the cleanup.
  ASSERT_FALSE(out.ok());
  // The length field has 6 + 24 = 30 bits, so 1073741824, or 2 to the power 30, is the first size
  // that doesn't fit.
  EXPECT_NE(out.error().display().find("1073741824"), std::string::npos) << out.error().display();
}

TEST(ZenohError, DisplaysItsNineTexts) {
  const std::vector<std::pair<ZenohError, std::string>> cases = {
      {ZenohError::Session("s"), "Session error: s"},
      {ZenohError::Publisher("p"), "Publisher error: p"},
      {ZenohError::Subscriber("u"), "Subscriber error: u"},
      {ZenohError::Query("q"), "Query error: q"},
      {ZenohError::Serialization("z"), "Serialization error: z"},
      {ZenohError::NotConnected(), "Not connected"},
      {ZenohError::AlreadyConnected(), "Already connected"},
      {ZenohError::AlreadyStarted(), "Already started"},
      {ZenohError::Timeout(), "Operation timed out"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(NoRepliesText, IsSeventySixBytesWithAnEmDash) {
  std::string text = bus::query::kNoReplies;
  // size() counts bytes, and the em dash takes three of them in UTF-8.
  EXPECT_EQ(text.size(), 76u);
  EXPECT_NE(text.find("received \xe2\x80\x94 query"), std::string::npos);
}

// The second field of the config is the connect list and the third the listen list, although the
// text puts listen first. An absent list drops its key, while an empty one is written as []. The
// mode is matched exactly, so "Router" gives peer, and "client" does too.
TEST(BusConfig, BuildsTheSessionText) {
  using bus::session::BusConfig;
  using V = std::vector<std::string>;
  struct Case {
    BusConfig config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BusConfig{}, R"({"mode": "peer"})"},
      {BusConfig{"router", V{"E2", "E3"}, V{"E1"}, std::nullopt},
       R"({"mode": "router", "listen": {"endpoints": ["E1"]}, "connect": {"endpoints": ["E2","E3"]}})"},
      {BusConfig{"Router", std::nullopt, std::nullopt, std::nullopt}, R"({"mode": "peer"})"},
      {BusConfig{"", std::nullopt, std::nullopt, std::nullopt}, R"({"mode": "peer"})"},
      {BusConfig{"client", std::nullopt, std::nullopt, "somebody"}, R"({"mode": "peer"})"},
      {BusConfig{"peer", std::nullopt, V{}, std::nullopt}, R"({"mode": "peer", "listen": {"endpoints": []}})"},
      {BusConfig{"peer", V{}, std::nullopt, std::nullopt}, R"({"mode": "peer", "connect": {"endpoints": []}})"},
      {BusConfig{"peer", V{"tcp/\"q\"\\x"}, std::nullopt, std::nullopt},
       R"({"mode": "peer", "connect": {"endpoints": ["tcp/\"q\"\\x"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(bus::session::config_text(c.config), c.text);
  // Byte counts of the pieces.
  EXPECT_EQ(std::string(R"({"mode": "router")").size(), 17u);
  // The pieces counted here have no closing brace, since the listen and connect parts follow the
  // mode.
  EXPECT_EQ(std::string(R"({"mode": "peer")").size(), 15u);
}

TEST(QueryTimeout, ConvertsDurations) {
  using bus::query::QueryTimeout;
  using namespace std::chrono;
  EXPECT_EQ(QueryTimeout::from(milliseconds(0)).ms, 0u);
  EXPECT_EQ(QueryTimeout::from(milliseconds(-5)).ms, 0u);
  EXPECT_EQ(QueryTimeout::from(milliseconds(1500)).ms, 1500u);
  // A fraction of a millisecond rounds up, so a tiny but positive timeout doesn't turn into 0.
  EXPECT_EQ(QueryTimeout::from(microseconds(1)).ms, 1u);
  EXPECT_EQ(QueryTimeout::from(seconds(2)).ms, 2000u);
  // This many hours can't be expressed in 64-bit milliseconds; the conversion must notice that
  // before multiplying and answer kNone.
  EXPECT_EQ(QueryTimeout::from(hours::max()).ms, QueryTimeout::kNone);
  EXPECT_EQ(QueryTimeout::from(duration<std::uint64_t, std::milli>(UINT64_MAX)).ms, QueryTimeout::kNone);
}

TEST(Codec, SplitPartsJoinToTheEncodedPayload) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 100u, 65536u}) {
    std::string text(n, 'q');
    // A different last byte exposes a split that loses or shifts the end of the text. The guard
    // keeps n = 0 from indexing before the string.
    if (n) text[n - 1] = 'z';
    auto parts = Codec::split(text);
    ASSERT_TRUE(parts.ok()) << n;
    Bytes joined(parts.value().head.begin(), parts.value().head.end());
    joined.insert(joined.end(), parts.value().tail.begin(), parts.value().tail.end());
    EXPECT_EQ(hex(joined), hex(Codec::encode(text).value())) << n;
    // Above eight bytes the head refers to the caller's memory, so the text must outlive the
    // parts; at eight or fewer the padded block needs storage of its own.
    EXPECT_EQ(parts.value().head.data() == text.data(), n > 8) << n;  // the text itself, not a copy
  }
}

}  // namespace
