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

}  // namespace
}  // namespace vemra
