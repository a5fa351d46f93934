// The router's pure decisions: query_port, and the checks that curl cannot
// reach over the wire (header values the HTTP layers would normalise).
#include <gtest/gtest.h>

#include "agent/router.hpp"

namespace vemra::agent {
namespace {

struct PortCase {
  std::optional<std::string> query;
  std::uint16_t expected;
};

class QueryPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(QueryPort, Chooses) {
  std::optional<std::string_view> q;
  if (GetParam().query) q = *GetParam().query;
  EXPECT_EQ(query_port(q, 9000), GetParam().expected) << GetParam().query.value_or("<none>");
}

const PortCase k_ports[] = {
    {std::nullopt, 9000},
    {"", 9000},
    {"port=9001", 9001},
    {"port=abc&port=9001", 9001},
    {"port=9001&port=9002", 9001},
    {"port=9001x", 9000},
    {"port=70000", 9000},
    {"port=65535", 65535},
    {"port=65536", 9000},
    {"port=-1", 9000},
    {"port=+9001", 9001},
    {"port=++9001", 9000},
    {"port=+", 9000},
    {"port=", 9000},
    {"PORT=9001", 9000},
    {"port=0", 0},
    {"port=009001", 9001},
    {"port==9001", 9000},
    {"&&port=9001&", 9001},
    {"port", 9000},
    {"x=1&port=9002", 9002},
    {"port=%39001", 9000},
    {"port=99999999999999999999999", 9000},
    {"port= 9001", 9000},
    {"a=b=c&port=9003=4", 9000},
};
INSTANTIATE_TEST_SUITE_P(Cases, QueryPort, ::testing::ValuesIn(k_ports));

AgentState state() { return {std::make_shared<const std::string>("tok"), 9000}; }

RequestHead tally_head(std::vector<Header> headers) {
  headers.push_back({"Authorization", "Bearer tok"});
  return RequestHead{"POST", "/tally?port=9010", std::move(headers), {}};
}

TEST(Router, ContentTypePrefixIsExactWithoutTrimming) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  const Case cases[] = {
      {"text/xml", true},
      {"text/xmlfoo", true},  // only the prefix is examined
      {"application/xml;charset=UTF-8", true},
      {" text/xml", false},
      {"text/xm", false},
      {"text/xml\x01", false},
      {"text/xml; name=\xC3\xA9", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<Header> headers;
    if (c.type) headers.push_back({"Content-Type", *c.type});
    auto decision = on_body(state(), tally_head(headers), "<E/>");
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<TallyCall>(decision)) << *c.type;
      EXPECT_EQ(std::get<TallyCall>(decision).port, 9010);
      EXPECT_EQ(std::get<TallyCall>(decision).xml, "<E/>");
    } else {
      ASSERT_TRUE(std::holds_alternative<Response>(decision));
      EXPECT_EQ(std::get<Response>(decision).status, 415u);
    }
  }
}

TEST(Router, FirstContentTypeHeaderCounts) {
  auto decision = on_body(state(), tally_head({{"content-type", "application/json"}, {"Content-Type", "text/xml"}}),
                          "<E/>");
  ASSERT_TRUE(std::holds_alternative<Response>(decision));
  EXPECT_EQ(std::get<Response>(decision).status, 415u);
}

TEST(Router, OriginWithControlCharacterIsNotAllowed) {
  EXPECT_TRUE(origin_allowed("http://localhost:5173"));
  EXPECT_FALSE(origin_allowed("http://localhost:5173\x7f"));
  EXPECT_FALSE(origin_allowed(""));
}

TEST(Router, DeclaredOversizeBodyIsRefusedOnlyAfterTheToken) {
  RequestHead head{"POST", "/tally", {{"content-type", "text/xml"}}, BODY_LIMIT + 1};
  auto without = on_head(state(), head);
  ASSERT_TRUE(std::holds_alternative<Response>(without));
  EXPECT_EQ(std::get<Response>(without).status, 401u);
  head.headers.push_back({"authorization", "Bearer tok"});
  auto with = on_head(state(), head);
  ASSERT_TRUE(std::holds_alternative<Response>(with));
  EXPECT_EQ(std::get<Response>(with).status, 413u);
  head.content_length = BODY_LIMIT;
  EXPECT_TRUE(std::holds_alternative<ReadBody>(on_head(state(), head)));
}

TEST(Router, JsonErrorEscapesAndSortsKeys) {
  const auto r = json_error(502, "a \"quoted\" \\ text\n");
  EXPECT_EQ(r.body, R"({"error":"a \"quoted\" \\ text\n","ok":false})");
  EXPECT_EQ(r.status, 502u);
}

}  // namespace
}  // namespace vemra::agent
