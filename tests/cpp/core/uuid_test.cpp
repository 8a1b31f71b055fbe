/*
 * Draws 64 random ids in dashed and in bare form, checks each one's layout, and collects them all
 * in one set to catch repeats.
 */
#include "core/uuid.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Version 4 in the third group's first digit, the RFC 4122 variant in the fourth's.
TEST(Uuid, RandomVersionFourInBothForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = core::uuid::v4();
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[k], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;

    const std::string hex = core::uuid::v4_hex();
    ASSERT_EQ(hex.size(), 32u) << hex;
    // Two dashes precede index 14 and three precede 19, so without them the same digits sit at 12
    // and 16.
    EXPECT_EQ(hex[12], '4') << hex;
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(text);
    seen.insert(hex);
  }
  // 64 rounds add two strings each; any repeat would leave fewer than 128.
  EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
