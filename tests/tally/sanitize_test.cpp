// UTF-8 repair and the XML character clean-up applied to Tally's answers.
#include "tally/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemra::tally {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SanitizeXml : public ::testing::TestWithParam<Case> {};

// Every form of the clean-up: copying and in place, with and without AVX2.
std::vector<std::string> every_form(const std::string& text) {
  std::string in_place = text;
  sanitize_xml_in_place(in_place);
  std::string in_place_baseline = text;
  detail::sanitize_xml_in_place_baseline(in_place_baseline);
  return {sanitize_xml(text), detail::sanitize_xml_baseline(text), in_place, in_place_baseline,
          sanitize_xml_owned(std::string(text))};
}

TEST_P(SanitizeXml, Cleans) {
  for (const std::string& out : every_form(GetParam().input)) EXPECT_EQ(out, GetParam().expected);
}

const Case k_sanitize_cases[] = {
    {"plain text stays", "<A>hello</A>", "<A>hello</A>"},
    {"raw U+0004 dropped", std::string("a\x04" "b"), "ab"},
    {"raw U+001F dropped", "a\x1F" "b", "ab"},
    {"raw NUL dropped", std::string("a\0b", 3), "ab"},
    {"tab, line feed, carriage return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
    {"U+FFFE dropped", "a\xEF\xBF\xBE" "b", "ab"},
    {"U+FFFF dropped", "a\xEF\xBF\xBF" "b", "ab"},
    {"U+FFFD stays", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
    {"other EF sequences stay", "\xEF\xBB\xBF\xEF\xBC\x81", "\xEF\xBB\xBF\xEF\xBC\x81"},
    {"U+0080 and U+D7FF stay", "\xC2\x80\xED\x9F\xBF", "\xC2\x80\xED\x9F\xBF"},
    {"supplementary plane stays", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"&#4; removed", "a&#4;b", "ab"},
    {"&#x1F; removed", "a&#x1F;b", "ab"},
    {"&#65; stays", "&#65;", "&#65;"},
    {"&#X41; lower-cases the x", "&#X41;", "&#x41;"},
    {"hex digits keep their case", "&#xaB;", "&#xaB;"},
    {"&#+65; keeps its plus", "&#+65;", "&#+65;"},
    {"&#x+41; keeps its plus", "&#x+41;", "&#x+41;"},
    {"&#x; removed", "a&#x;b", "ab"},
    {"&#; removed", "a&#;b", "ab"},
    {"&#-5; removed", "a&#-5;b", "ab"},
    {"&#+; removed", "a&#+;b", "ab"},
    {"&#4294967296; removed", "a&#4294967296;b", "ab"},
    {"&#4294967295; removed (not a character)", "a&#4294967295;b", "ab"},
    {"&#65536; stays", "&#65536;", "&#65536;"},
    {"&#1114111; stays", "&#1114111;", "&#1114111;"},
    {"&#1114112; removed", "a&#1114112;b", "ab"},
    {"&#xD800; removed", "a&#xD800;b", "ab"},
    {"&#xFFFE; removed", "a&#xFFFE;b", "ab"},
    {"&#9; stays", "&#9;", "&#9;"},
    {"leading zeros stay", "&#000000000000065;", "&#000000000000065;"},
    {"decimal body with hex letters removed", "a&#1F;b", "ab"},
    {"space in body removed", "a&# 65;b", "ab"},
    {"AT&T stays", "AT&T", "AT&T"},
    {"trailing & stays", "fish &", "fish &"},
    {"&amp;#4; not changed", "&amp;#4;", "&amp;#4;"},
    {"&& then reference", "&&#65;", "&&#65;"},
    {"& then forbidden character", "&\x04x", "&x"},
    {"body up to the first ;", "a&#12<B>x</B>;c", "ac"},
    {"unterminated reference drops the rest", "a&#65", "a"},
    {"&# at the end drops it", "a&#", "a"},
    {"body may hold forbidden characters", "a&#6\x04" "5;b", "ab"},
    {"empty text", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeXml, ::testing::ValuesIn(k_sanitize_cases));

// The bulk scanner works on 16-byte blocks: a byte that needs a decision must
// be found wherever it falls relative to a block, and the bytes around it must
// be copied intact.
TEST(SanitizeXmlScan, FindsEveryAttentionByteAtEveryOffset) {
  const std::string specials[] = {"\x04", "\xEF\xBF\xBF", "&#4;", "&#65;", "&x"};
  const std::string kept[] = {"", "", "", "&#65;", "&x"};
  for (std::size_t k = 0; k < std::size(specials); ++k) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      const std::string head(offset, 'a');
      const std::string tail(90, 'b');
      const std::string text = head + specials[k] + tail;
      for (const std::string& out : every_form(text)) {
        EXPECT_EQ(out, head + kept[k] + tail) << "special " << k << " at offset " << offset;
      }
    }
  }
}

// In place, once something is removed every later clean run moves down: runs
// of every length around the 16- and 32-byte blocks, between removals at the
// start, in the middle and at the end, with kept references and multi-byte
// characters cut across block edges. The copying form is the reference.
TEST(SanitizeXmlInPlace, MovesRunsOfEveryLengthIntact) {
  const std::string firsts[] = {"", "\x01", "\xEF\xBF\xBF", "&#4;", "&#X41;"};
  const std::string seconds[] = {"\x04", "&#x1F;", "&#65;", "&X", "\xEF\xBF\xBE", "\xEF\xBC\x81", "\xF0\x9F\x98\x80"};
  const std::string filler = "K\xC4\x81veri \xE0\xA4\x95 <A>&amp;\r\n\t";
  for (const std::string& first : firsts) {
    for (const std::string& second : seconds) {
      for (std::size_t len = 0; len <= 80; ++len) {
        std::string run;
        while (run.size() < len) run += filler;
        run.resize(len);
        // Removals at the start and end, runs on both sides of the second one.
        const std::string text = first + run + second + run + first;
        const std::string expected = sanitize_xml(text);
        for (const std::string& out : every_form(text)) {
          ASSERT_EQ(out, expected) << "first " << first.size() << " second " << second << " run " << len;
        }
      }
    }
  }
}

TEST(SanitizeXmlInPlace, UnterminatedReferenceCutsTheTextShort) {
  std::string text = "\x01" + std::string(70, 'a') + "&#65" + std::string(40, 'b');
  sanitize_xml_in_place(text);
  EXPECT_EQ(text, std::string(70, 'a'));
}

TEST(SanitizeXmlScan, LongCleanRunWithMultibyteText) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "<NAME>K\xC4\x81veri \xE0\xA4\x95 Exports\tLtd</NAME>\r\n";
  EXPECT_EQ(sanitize_xml(text), text);
}

class RepairUtf8 : public ::testing::TestWithParam<Case> {};

TEST_P(RepairUtf8, ReplacesIllFormedSequences) {
  EXPECT_EQ(repair_utf8(std::string_view(GetParam().input)), GetParam().expected);
  EXPECT_EQ(repair_utf8(std::string(GetParam().input)), GetParam().expected);
}

#define FFFD "\xEF\xBF\xBD"

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD.
const Case k_repair_cases[] = {
    {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone continuation byte", "a\x80" "b", "a" FFFD "b"},
    {"two continuation bytes", "\x80\xBF", FFFD FFFD},
    {"0xFF", "\xFF", FFFD},
    {"overlong C0 80", "\xC0\x80", FFFD FFFD},
    {"truncated two-byte at end", "a\xC3", "a" FFFD},
    {"truncated two-byte before ASCII", "\xC3(", FFFD "("},
    {"truncated three-byte is one subpart", "\xE2\x82" "a", FFFD "a"},
    {"truncated four-byte is one subpart", "\xF0\x9F\x98" "a", FFFD "a"},
    {"surrogate ED A0 80", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"overlong E0 80 80", "\xE0\x80\x80", FFFD FFFD FFFD},
    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"F5 lead", "\xF5\x80", FFFD FFFD},
    {"bad byte between valid ones", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" FFFD "\xC3\xA9"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, RepairUtf8, ::testing::ValuesIn(k_repair_cases));

}  // namespace
}  // namespace vemra::tally
