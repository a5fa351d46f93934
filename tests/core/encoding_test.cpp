// Base64 and hex: the RFC 4648 vectors both ways, and the texts the decoders
// refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/hex.hpp"

namespace vemra {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Base64Case {
  Bytes bytes;
  std::string text;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};
TEST_P(Base64, EncodesAndDecodesBack) {
  const auto& [bytes, text] = GetParam();
  EXPECT_EQ(base64_encode(bytes), text);
  const auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded) << text;
  EXPECT_EQ(*decoded, bytes) << text;
}
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64,
                         ::testing::ValuesIn(std::vector<Base64Case>{
                             {bytes_of(""), ""},
                             {bytes_of("f"), "Zg=="},
                             {bytes_of("fo"), "Zm8="},
                             {bytes_of("foo"), "Zm9v"},
                             {bytes_of("foob"), "Zm9vYg=="},
                             {bytes_of("fooba"), "Zm9vYmE="},
                             {bytes_of("foobar"), "Zm9vYmFy"},
                             // The two digits beyond the letters and numbers.
                             {{0xFB, 0xFF}, "+/8="},
                             {{0xFF, 0xFF, 0xFF}, "////"},
                             {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
                         }));

TEST(Base64, TextAndBytesEncodeAlike) { EXPECT_EQ(base64_encode(std::string_view("user:pa\xC3\xA9")), "dXNlcjpwYcOp"); }

class Base64Refused : public ::testing::TestWithParam<std::string> {};
TEST_P(Base64Refused, DecodesToNothing) { EXPECT_FALSE(base64_decode(GetParam())) << GetParam(); }
INSTANTIATE_TEST_SUITE_P(Cases, Base64Refused,
                         ::testing::Values("Zg",        // padding left out
                                           "Zg=",       // length not a multiple of four
                                           "Zh==",      // spare bits of a one-byte group set
                                           "Zm9=",      // spare bits of a two-byte group set
                                           "Z===",      // three "=" of padding
                                           "====",
                                           "Zg==Zg==",  // padding before the end
                                           "Zm=v",
                                           "Zm9v\n",    // white space
                                           " Zm9v",
                                           "Zm-v",      // the URL-safe alphabet
                                           "Zm_v",
                                           std::string("Zm\0v", 4)));

struct HexCaseRow {
  Bytes bytes;
  std::string lower;
  std::string upper;
};

class Hex : public ::testing::TestWithParam<HexCaseRow> {};
TEST_P(Hex, EncodesInEitherCaseAndDecodesBoth) {
  const auto& [bytes, lower, upper] = GetParam();
  EXPECT_EQ(hex_encode(bytes), lower);
  EXPECT_EQ(hex_encode(bytes, HexCase::Upper), upper);
  for (const std::string& text : {lower, upper}) {
    const auto decoded = hex_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}
INSTANTIATE_TEST_SUITE_P(Rfc4648, Hex,
                         ::testing::ValuesIn(std::vector<HexCaseRow>{
                             {bytes_of(""), "", ""},
                             {bytes_of("f"), "66", "66"},
                             {bytes_of("foobar"), "666f6f626172", "666F6F626172"},
                             {{0x00, 0x01, 0x0A, 0x9F, 0xAB, 0xFF}, "00010a9fabff", "00010A9FABFF"},
                         }));

TEST(Hex, MixedCaseDecodes) { EXPECT_EQ(hex_decode("aBcD"), (Bytes{0xAB, 0xCD})); }

class HexRefused : public ::testing::TestWithParam<std::string> {};
TEST_P(HexRefused, DecodesToNothing) { EXPECT_FALSE(hex_decode(GetParam())) << GetParam(); }
INSTANTIATE_TEST_SUITE_P(Cases, HexRefused,
                         ::testing::Values("abc",   // an odd number of digits
                                           "0g",    // not a digit
                                           "0x12",  // a prefix
                                           " 12",   // white space
                                           "12 ",
                                           "-1",
                                           std::string("1\0", 2)));

}  // namespace
}  // namespace vemra
