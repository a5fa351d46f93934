// Company discovery: the fixed request, the substring scanner and the call
// against a fake Tally.
#include "tally/discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tally/fake_tally.hpp"
#include "support/test_support.hpp"

namespace vemra::tally {
namespace {

using test::FakeTally;
using test::Request;
using test::Response;

// Checks company discovery from the inside out: the request text, extract_tag on single tags,
// parse_companies on whole answers, and discover_companies over HTTP. The parsing tests are tables
// of input and expected result, and they pin down a plain substring scan, not an XML parser:
// attributes, nesting and entities get no special treatment. The last tests send the request to a
// FakeTally, so they also cover the clean-up of the answer and the errors passed up from the
// client.
TEST(CompanyListRequest, IsTheFixedText) {
  const std::vector<std::string> lines = {
      "<ENVELOPE>",
      "<HEADER>",
      "<VERSION>1</VERSION>",
      "<TALLYREQUEST>Export</TALLYREQUEST>",
      "<TYPE>Collection</TYPE>",
      "<ID>ListOfCompanies</ID>",
      "</HEADER>",
      "<BODY>",
      "<DESC>",
      "<STATICVARIABLES>",
      "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>",
      "</STATICVARIABLES>",
      "<TDL>",
      "<TDLMESSAGE>",
      "<COLLECTION NAME=\"ListOfCompanies\" ISMODIFY=\"No\">",
      "<TYPE>Company</TYPE>",
      "<FETCH>NAME, GUID, BOOKSFROM, BOOKSTO</FETCH>",
      "</COLLECTION>",
      "</TDLMESSAGE>",
      "</TDL>",
      "</DESC>",
      "</BODY>",
      "</ENVELOPE>",
  };
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  // The 23 lines hold 410 characters and the 22 line feeds between them make 432, so a line feed
  // after the last line would fail here.
  EXPECT_EQ(COMPANY_LIST_REQUEST.size(), 432u);
  EXPECT_EQ(lines.size(), 23u);
  EXPECT_EQ(COMPANY_LIST_REQUEST, joined);
}

struct TagCase {
  const char* block;
  const char* tag;
  // nullopt means that the tag was not found, while an empty string means that it was found with
  // nothing in it.
  std::optional<std::string> expected;
};

class ExtractTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(ExtractTag, FindsTheFirstExactTag) {
  const auto got = extract_tag(GetParam().block, GetParam().tag);
  // The value is copied into a std::string so that both sides are optionals of the same type and a
  // mismatch prints as text.
  EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, GetParam().expected);
}

// The value runs from the first exact opening tag to the first closing tag after it. So a closing
// tag in front is passed over, a second opening tag becomes part of the value, and BOOKS does not
// match BOOKSFROM. Spaces around the value are trimmed, Unicode ones included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractTag,
    ::testing::Values(TagCase{"<NAME>Alpha</NAME>", "NAME", "Alpha"},
                      TagCase{"<NAME> \t\n Beta \r\n</NAME>", "NAME", "Beta"},
                      TagCase{"<NAME>\xE3\x80\x80Gamma\xC2\xA0</NAME>", "NAME", "Gamma"},  // Unicode spaces
                      TagCase{"<NAME></NAME>", "NAME", ""},
                      TagCase{"<NAME TYPE=\"String\">Alpha</NAME>", "NAME", std::nullopt},
                      TagCase{"<name>Alpha</name>", "NAME", std::nullopt},
                      TagCase{"<NAME>Alpha", "NAME", std::nullopt},
                      TagCase{"</NAME><NAME>Alpha</NAME>", "NAME", "Alpha"},
                      TagCase{"<X><NAME>inner</NAME></X><NAME>outer</NAME>", "NAME", "inner"},
                      TagCase{"<NAME>A &amp; B</NAME>", "NAME", "A &amp; B"},
                      TagCase{"<NAME>a<NAME>b</NAME>", "NAME", "a<NAME>b"},
                      TagCase{"<BOOKSFROM>20240401</BOOKSFROM>", "BOOKS", std::nullopt}));

struct ParseCase {
  const char* name;
  std::string answer;
  std::vector<CompanyInfo> expected;
};

// GoogleTest finds this by overload and prints the case name in a failure instead of the raw bytes
// of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseCompanies : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCompanies, Scans) { EXPECT_EQ(parse_companies(GetParam().answer), GetParam().expected); }

// The attribute says A and the element says Alpha, so the expected results show that the name
// comes from the element. k_parse_cases is built from this string during static initialization, so
// it has to stay above that table.
const std::string k_alpha =
    "<COMPANY NAME=\"A\"><NAME>Alpha</NAME><GUID>g1</GUID><BOOKSFROM>d1</BOOKSFROM><BOOKSTO>d2</BOOKSTO></COMPANY>";

// A block needs a non-blank NAME to be reported; the other fields may be empty. In the COMPANYLIST
// case the longer tag opens a block that ends at the first closing COMPANY tag. Its first NAME is
// Outer, Inner is swallowed, and what remains opens no further block.
const ParseCase k_parse_cases[] = {
    {"two blocks", k_alpha + "<COMPANY><NAME> Beta </NAME></COMPANY>",
     {{"Alpha", "g1", "d1", "d2"}, {"Beta", "", "", ""}}},
    {"empty NAME skipped", "<COMPANY><NAME></NAME></COMPANY>" + k_alpha, {{"Alpha", "g1", "d1", "d2"}}},
    {"blank NAME skipped", "<COMPANY><NAME> \n </NAME></COMPANY>" + k_alpha, {{"Alpha", "g1", "d1", "d2"}}},
    {"missing NAME skipped", "<COMPANY><GUID>x</GUID></COMPANY>" + k_alpha, {{"Alpha", "g1", "d1", "d2"}}},
    {"NAME with attribute skipped", "<COMPANY><NAME TYPE=\"String\">Alpha</NAME></COMPANY>", {}},
    {"entities not decoded", "<COMPANY><NAME>A &amp; B</NAME></COMPANY>", {{"A &amp; B", "", "", ""}}},
    {"empty answer", "", {}},
    {"no company blocks", "<ENVELOPE><BODY/></ENVELOPE>", {}},
    {"unclosed block stops the scan", k_alpha + "<COMPANY><NAME>Lost</NAME>", {{"Alpha", "g1", "d1", "d2"}}},
    {"longer tag name also opens a block",
     "<COMPANYLIST><NAME>Outer</NAME><COMPANY><NAME>Inner</NAME></COMPANY></COMPANYLIST>",
     {{"Outer", "", "", ""}}},
    {"duplicates stay in order", k_alpha + k_alpha, {{"Alpha", "g1", "d1", "d2"}, {"Alpha", "g1", "d1", "d2"}}},
    {"first NAME wins wherever nested", "<COMPANY><X><NAME>First</NAME></X><NAME>Second</NAME></COMPANY>",
     {{"First", "", "", ""}}},
    {"NAME outside the block is not used", "<NAME>Stray</NAME><COMPANY><GUID>g</GUID></COMPANY>", {}},
    {"close before any open", "</COMPANY>" + k_alpha, {{"Alpha", "g1", "d1", "d2"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseCompanies, ::testing::ValuesIn(k_parse_cases));

TEST(DiscoverCompanies, PostsTheRequestAndReadsTheAnswer) {
  // The second name carries a raw control byte and a reference to the same character. The clean-up
  // removes both, and trimming takes the space left behind.
  FakeTally srv{[](const Request&) {
    return Response{200, "<ENVELOPE><BODY><DATA><COLLECTION>" + k_alpha +
                             "<COMPANY><NAME>K\xC4\x81veri \x04&#4;</NAME></COMPANY>"
                             "</COLLECTION></DATA></BODY></ENVELOPE>"};
  }};
  const auto r = discover_companies(srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), (std::vector<CompanyInfo>{{"Alpha", "g1", "d1", "d2"}, {"K\xC4\x81veri", "", "", ""}}));
  // Stops the test here if nothing arrived, before at(0) would throw.
  ASSERT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(srv.requests().at(0).body, COMPANY_LIST_REQUEST);
}

// An empty answer with status 200 is a success with an empty list, which callers can tell from a
// Tally that is down.
TEST(DiscoverCompanies, EmptyAnswerIsOnlineWithNoCompanies) {
  FakeTally srv{[](const Request&) { return Response{200, ""}; }};
  const auto r = discover_companies(srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r.value().empty());
}

TEST(DiscoverCompanies, PassesClientErrorsOn) {
  const auto port = test::free_port();
  // This call comes before a server is started, so the fake below cannot be what answers on the
  // free port.
  const auto down = discover_companies(port);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind(), TallyError::Kind::NotReachable);

  FakeTally srv{[](const Request&) { return Response{500, "boom"}; }};
  const auto failed = discover_companies(srv.port());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "HTTP call to Tally failed: http://localhost:" + std::to_string(srv.port()) +
                                          "/: status code 500");
}

}  // namespace
}  // namespace vemra::tally
