// UTF-8 validation and Unicode white-space trimming.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace vemra {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};
TEST_P(Utf8, Validates) { EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid) << GetParam().bytes; }
INSTANTIATE_TEST_SUITE_P(Cases, Utf8,
                         ::testing::ValuesIn(std::vector<Utf8Case>{
                             {"", true},
                             {"plain", true},
                             {"\xC3\xA9", true},
                             {"\xE2\x80\x94", true},
                             {"\xF0\x9F\x98\x80", true},
                             {"\xF4\x8F\xBF\xBF", true},
                             {"\xC3", false},
                             {"\xC0\xAF", false},          // overlong
                             {"\xE0\x80\xAF", false},      // overlong
                             {"\xED\xA0\x80", false},      // surrogate
                             {"\xF4\x90\x80\x80", false},  // above U+10FFFF
                             {"\xFF", false},
                             {"a\x80", false},
                         }));

struct TrimCase {
  std::string in;
  std::string out;
};
class Trim : public ::testing::TestWithParam<TrimCase> {};
TEST_P(Trim, RemovesUnicodeWhiteSpace) { EXPECT_EQ(trim_unicode(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(Cases, Trim,
                         ::testing::ValuesIn(std::vector<TrimCase>{
                             {"", ""},
                             {" \t\r\n\v\f", ""},
                             {" a b ", "a b"},
                             {"\u00A0x\u3000", "x"},
                             {"\u2000\u200Ax\u2028\u2029\u202F\u205F\u1680\u0085", "x"},
                             {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
                             {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
                             {"\xFFx\xFF", "\xFFx\xFF"},
                             {"x\xA0", "x\xA0"},  // a stray continuation byte is not a space
                         }));

// The three trims differ in what counts as space; one row shows each.
TEST(Trim, EachTrimRemovesItsOwnSpacesOnly) {
  struct Row {
    std::string in;
    std::string spaces_and_tabs;
    std::string ascii_whitespace;
    std::string unicode;
  };
  const Row rows[] = {
      {"", "", "", ""},
      {" \ta b\t ", "a b", "a b", "a b"},
      {"\r\nx\v\f", "\r\nx\v\f", "x", "x"},
      {"\u00A0x\u00A0", "\u00A0x\u00A0", "\u00A0x\u00A0", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(trim_spaces_and_tabs(row.in), row.spaces_and_tabs);
    EXPECT_EQ(trim_ascii_whitespace(row.in), row.ascii_whitespace);
    EXPECT_EQ(trim_unicode(row.in), row.unicode);
  }
}

// ASCII rules whatever the locale: only A-Z change case, only 0-9, a-f, A-F
// are hex digits (the bytes either side of each range are not).
TEST(AsciiRules, CaseHexAndVisibility) {
  EXPECT_EQ(ascii_lowercase("WSS://Host-\xC3\x89@Z"), "wss://host-\xC3\x89@z");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                         {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
  EXPECT_TRUE(visible_ascii_or_tab("Bearer abc\t~!"));
  EXPECT_FALSE(visible_ascii_or_tab("a\x7F"));
  EXPECT_FALSE(visible_ascii_or_tab("a\r\n"));
  EXPECT_FALSE(visible_ascii_or_tab("caf\xC3\xA9"));
}

}  // namespace
}  // namespace vemra
