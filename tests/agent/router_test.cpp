// The router's pure decisions: query_port, and the checks that curl cannot
// reach over the wire (header values the HTTP layers would normalise).
#include <gtest/gtest.h>

#include "agent/router.hpp"
#include "core/vendor.hpp"

namespace vemra::agent {
namespace {

// One row for query_port. The query is optional so that a request without any query (nullopt)
// stays distinct from one with an empty query.
struct PortCase {
  std::optional<std::string> query;
  std::uint16_t expected;
};

class QueryPort : public ::testing::TestWithParam<PortCase> {};

// The view in q points into the string held by the test parameter, which outlives the body, so
// nothing is copied. The 9000 passed here is the fallback, so a row expecting 9000 says that no
// usable port was found.
TEST_P(QueryPort, Chooses) {
  std::optional<std::string_view> q;
  if (GetParam().query) q = *GetParam().query;
  EXPECT_EQ(query_port(q, 9000), GetParam().expected) << GetParam().query.value_or("<none>");
}

// The first usable port wins, and unusable ones before it are skipped: "port=abc&port=9001" gives
// 9001, and so does "port=9001&port=9002". The whole value has to be a number up to 65535, with at
// most one leading plus; blanks, a trailing letter or a percent escape bring back 9000. The name
// is case-sensitive, and 0 is returned as a port in its own right, not taken as absent.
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

// The token here has to match the "Bearer tok" that the requests below send. The origins are left
// at their default, which a later test compares with the build's list.
AgentState state() { return {std::make_shared<const std::string>("tok"), 9000}; }

// The caller's headers keep their order and the token goes last, so tests can depend on which
// header comes first. Port 9010 differs from the state's 9000, which shows whether the query or
// the default was used.
RequestHead tally_head(std::vector<Header> headers) {
  headers.push_back({"Authorization", "Bearer tok"});
  return RequestHead{"POST", "/tally?port=9010", std::move(headers), {}};
}

TEST(Router, ContentTypePrefixIsExactWithoutTrimming) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  // A matching prefix is not enough: the rows with byte 01 and with the non-ASCII bytes C3 A9 both
  // start with text/xml and are still refused. A leading blank is not trimmed, so it breaks the
  // prefix.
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
    // For nullopt the header is left out altogether, which is not the same as sending it empty.
    if (c.type) headers.push_back({"Content-Type", *c.type});
    auto decision = on_body(state(), tally_head(headers), "<E/>");
    if (c.accepted) {
      // The assertion has to come before std::get, which throws when the variant holds the other
      // alternative.
      ASSERT_TRUE(std::holds_alternative<TallyCall>(decision)) << *c.type;
      EXPECT_EQ(std::get<TallyCall>(decision).port, 9010);
      EXPECT_EQ(std::get<TallyCall>(decision).xml, "<E/>");
    } else {
      ASSERT_TRUE(std::holds_alternative<Response>(decision));
      EXPECT_EQ(std::get<Response>(decision).status, 415u);
    }
  }
}

// Names match whatever their case, so the lower-case JSON header is the one that counts. If the
// lookup were case-sensitive, or took the last match, the later text/xml would let this request
// through.
TEST(Router, FirstContentTypeHeaderCounts) {
  auto decision = on_body(state(), tally_head({{"content-type", "application/json"}, {"Content-Type", "text/xml"}}),
                          "<E/>");
  ASSERT_TRUE(std::holds_alternative<Response>(decision));
  EXPECT_EQ(std::get<Response>(decision).status, 415u);
}

// The order matters: the build's list is compared element by element with the web app's origins
// followed by these.
const std::vector<std::string_view> k_development_origins = {"http://localhost:3000", "http://localhost:5173",
                                                              "http://127.0.0.1:3000"};

TEST(Router, OriginWithControlCharacterIsNotAllowed) {
  EXPECT_TRUE(origin_allowed("https://vemra.ai", WEB_APP_ORIGINS));
  // The value differs from the allowed origin above by one trailing control byte, so a comparison
  // that dropped or ignored such bytes would fail here.
  EXPECT_FALSE(origin_allowed("https://vemra.ai\x7f", WEB_APP_ORIGINS));
  EXPECT_FALSE(origin_allowed("", WEB_APP_ORIGINS));
}

// The build's list: the web app's origins, and the local development ones
// exactly when this is a development build.
TEST(Router, BuildAllowsTheDevelopmentOriginsOnlyInDevelopmentBuilds) {
  std::vector<std::string_view> expected(WEB_APP_ORIGINS.begin(), WEB_APP_ORIGINS.end());
  // The expectation follows the build's own switch, so the same test holds in both kinds of build.
  if (development_origins_allowed()) {
    expected.insert(expected.end(), k_development_origins.begin(), k_development_origins.end());
  }
  const auto built = allowed_origins();
  EXPECT_EQ(std::vector<std::string_view>(built.begin(), built.end()), expected);
  // Comparing the data pointers shows that the state refers to the very same list, not to an equal
  // copy.
  EXPECT_EQ(state().origins.data(), built.data()) << "the agent's state starts with the build's list";
}

// Gives nullopt when the header is absent, which is distinct from a header with an empty value.
// The name is compared exactly, so the router has to write it in lower case.
std::optional<std::string> allow_origin_of(const Response& r) {
  for (const auto& h : r.headers) {
    if (h.name == "access-control-allow-origin") return h.value;
  }
  return std::nullopt;
}

// A router with a release build's origins (the web app's only) sends no
// allow-origin header to a page of a local development server, on any kind
// of answer; the same router with the development origins does.
TEST(Router, ReleaseOriginsLeaveOutTheLocalDevelopmentServers) {
  std::vector<std::string_view> development(WEB_APP_ORIGINS.begin(), WEB_APP_ORIGINS.end());
  development.insert(development.end(), k_development_origins.begin(), k_development_origins.end());
  struct Config {
    const char* name;
    OriginList origins;
    bool local_allowed;
  };
  const Config configs[] = {{"release", WEB_APP_ORIGINS, false}, {"development", development, true}};
  // The status is the same under both configurations: an origin that is not listed loses only the
  // header, not the answer.
  struct Request {
    std::string method;
    std::string target;
    bool token;
    unsigned status;
  };
  const Request requests[] = {
      {"OPTIONS", "/tally", false, 200}, {"GET", "/health", false, 200}, {"GET", "/pair", false, 200},
      {"POST", "/tally", false, 401},    {"GET", "/nope", true, 404},
  };
  // The owner check is made to pass, so no 403 can take the place of the statuses listed above.
  PeerUser peer{[] { return std::optional<bool>{true}; }};
  for (const auto& config : configs) {
    AgentState st = state();
    st.origins = config.origins;
    std::vector<std::string_view> origins = k_development_origins;
    // This origin is expected to be allowed in both configurations, so a router that never sent
    // the header would fail too.
    origins.push_back("https://www.vemra.ai");
    for (const auto origin : origins) {
      const bool local = origin.starts_with("http:");
      const auto expected = !local || config.local_allowed ? std::optional<std::string>{origin} : std::nullopt;
      for (const auto& req : requests) {
        SCOPED_TRACE(std::string{config.name} + " " + std::string{origin} + " " + req.method + " " + req.target);
        RequestHead head{req.method, req.target, {{"Origin", std::string{origin}}}, {}};
        if (req.token) head.headers.push_back({"authorization", "Bearer tok"});
        auto decision = on_head(st, head, peer);
        ASSERT_TRUE(std::holds_alternative<Response>(decision));
        EXPECT_EQ(std::get<Response>(decision).status, req.status);
        EXPECT_EQ(allow_origin_of(std::get<Response>(decision)), expected);
      }
      SCOPED_TRACE(std::string{config.name} + " " + std::string{origin} + " /tally body");
      // From here on come the answers that on_head does not produce: a refusal once the body is
      // read, a body that failed to arrive, and a successful tally, whose headers are added in a
      // separate step.
      RequestHead tally{"POST", "/tally", {{"Origin", std::string{origin}}, {"authorization", "Bearer tok"}}, {}};
      auto refused = on_body(st, tally, "<E/>");  // no Content-Type: 415
      ASSERT_TRUE(std::holds_alternative<Response>(refused));
      EXPECT_EQ(allow_origin_of(std::get<Response>(refused)), expected);
      EXPECT_EQ(allow_origin_of(body_rejected(st, tally, true, "length limit exceeded")), expected);
      Response answer = tally_ok("<A/>");
      add_cors_headers(st, tally, answer);
      EXPECT_EQ(allow_origin_of(answer), expected);
    }
  }
}

PeerUser same_user() {
  return PeerUser{[] { return std::optional<bool>{true}; }};
}

TEST(Router, DeclaredOversizeBodyIsRefusedOnlyAfterTheToken) {
  auto peer = same_user();
  // The declared length is one byte over the limit. Without a token the answer is 401, with it
  // 413, so the limit shows only to a caller that has the token.
  RequestHead head{"POST", "/tally", {{"content-type", "text/xml"}}, BODY_LIMIT + 1};
  auto without = on_head(state(), head, peer);
  ASSERT_TRUE(std::holds_alternative<Response>(without));
  EXPECT_EQ(std::get<Response>(without).status, 401u);
  head.headers.push_back({"authorization", "Bearer tok"});
  auto with = on_head(state(), head, peer);
  ASSERT_TRUE(std::holds_alternative<Response>(with));
  EXPECT_EQ(std::get<Response>(with).status, 413u);
  // The limit itself is still allowed: a length of exactly BODY_LIMIT goes on to reading the body.
  head.content_length = BODY_LIMIT;
  EXPECT_TRUE(std::holds_alternative<ReadBody>(on_head(state(), head, peer)));
}

// The owner of the client's socket guards /pair and /tally only; an owner
// that cannot be told is refused like another user's.
TEST(Router, OtherUsersAreRefusedPairAndTally) {
  struct Case {
    std::string method;
    std::string target;
    bool token;
    std::optional<bool> same;  // the lookup's answer
    unsigned status;           // 0: the body is to be read
    bool looked_up;
  };
  // The owner check comes before the token and method checks: POST /tally from another user
  // without a token gives 403, not 401, and DELETE /pair gives 403 too. Paths match exactly, so
  // "/pair/" is an unknown path and causes no lookup, and neither does OPTIONS.
  const Case cases[] = {
      {"GET", "/pair", false, true, 200, true},
      {"GET", "/pair", false, false, 403, true},
      {"GET", "/pair", false, std::nullopt, 403, true},
      {"HEAD", "/pair", false, false, 403, true},
      {"DELETE", "/pair", true, false, 403, true},
      {"POST", "/tally?port=1", true, true, 0, true},
      {"POST", "/tally", true, false, 403, true},
      {"POST", "/tally", false, false, 403, true},
      {"POST", "/tally", true, std::nullopt, 403, true},
      {"GET", "/tally", true, false, 403, true},
      {"POST", "/tally", false, true, 401, true},
      {"GET", "/health", false, false, 200, false},
      {"POST", "/health", false, false, 405, false},
      {"GET", "/nope", false, false, 401, false},
      {"GET", "/nope", true, false, 404, false},
      {"GET", "/pair/", true, false, 404, false},
      {"OPTIONS", "/tally", false, false, 200, false},
      {"OPTIONS", "/pair", false, false, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.token ? " with token" : "") + " same user " +
                 (c.same ? (*c.same ? "yes" : "no") : "unknown"));
    int lookups = 0;
    // Each case needs its own PeerUser, because one that has already answered does not call the
    // lookup again and the count would be wrong.
    PeerUser peer{[&] {
      ++lookups;
      return c.same;
    }};
    RequestHead head{c.method, c.target, {{"origin", "https://vemra.ai"}}, {}};
    if (c.token) head.headers.push_back({"authorization", "Bearer tok"});
    auto decision = on_head(state(), head, peer);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<ReadBody>(decision));
    } else {
      ASSERT_TRUE(std::holds_alternative<Response>(decision));
      const auto& r = std::get<Response>(decision);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, json_error(403, OTHER_USER_MESSAGE).body);
        // The comparison above would still pass if the shared message were reworded, so this pins
        // part of its text.
        EXPECT_NE(r.body.find("the user running the connector"), std::string::npos);
      }
    }
    // Zero is checked as strictly as one: routes without the owner check must not run the lookup
    // at all.
    EXPECT_EQ(lookups, c.looked_up ? 1 : 0);
    // Every answer carries CORS headers for an allowed origin, 403 included.
    if (c.status != 0) {
      bool allow_origin = false;
      for (const auto& h : std::get<Response>(decision).headers) allow_origin |= h.name == "access-control-allow-origin";
      EXPECT_TRUE(allow_origin);
    }
  }
}

// The same PeerUser serves three requests, as on a kept-open connection. The remembered answer is
// false, so a refusal is kept just as an approval would be.
TEST(Router, OwnerIsLookedUpOncePerConnection) {
  int lookups = 0;
  PeerUser peer{[&] {
    ++lookups;
    return std::optional<bool>{false};
  }};
  const RequestHead pair{"GET", "/pair", {}, {}};
  for (int i = 0; i < 3; ++i) {
    auto decision = on_head(state(), pair, peer);
    ASSERT_TRUE(std::holds_alternative<Response>(decision));
    EXPECT_EQ(std::get<Response>(decision).status, 403u);
  }
  EXPECT_EQ(lookups, 1);
}

// Raw Authorization values as they stood in the head: only the blanks after
// the colon are syntax, everything up to the line end is the value.
TEST(Router, RawFieldValuesKeepWhatFollowsTheValue) {
  struct Case {
    std::string head;
    std::vector<std::string> values;
  };
  // Trailing blanks stay in the value, and a folded line keeps its line break. Repeated fields
  // come back in order. The name has to match whole, whatever its case, and neither the request
  // line nor anything after the blank line is searched.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", {"Bearer tok"}},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer tok \r\n\r\n", {"Bearer tok "}},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer tok\t\r\n\r\n", {"Bearer tok\t"}},
      {"GET / HTTP/1.1\r\nauthorization:\t  Bearer tok\r\n\r\n", {"Bearer tok"}},
      {"GET / HTTP/1.1\r\nAUTHORIZATION:Bearer tok\r\n\r\n", {"Bearer tok"}},
      {"GET / HTTP/1.1\r\nAuthorization:\r\n\r\n", {""}},
      {"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: a\r\nX: y\r\nAuthorization: b \r\n\r\n", {"a", "b "}},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer\r\n tok\r\nX: y\r\n\r\n", {"Bearer\r\n tok"}},
      {"GET / HTTP/1.1\r\nX-Authorization: a\r\nAuthorizations: b\r\n\r\n", {}},
      {"GET /Authorization: HTTP/1.1\r\nHost: x\r\n\r\n", {}},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nAuthorization: in the body\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto got = raw_field_values(c.head, "authorization");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.values);
  }
}

// With true the detail is dropped and a fixed text is sent with 431; with false the detail is
// appended to the message and sent with 400.
TEST(Router, RejectedHeadsAreAnsweredWithJson) {
  const auto too_large = head_rejected(true, "header limit exceeded");
  EXPECT_EQ(too_large.status, 431u);
  EXPECT_EQ(too_large.body, R"({"error":"request head too large","ok":false})");
  const auto malformed = head_rejected(false, "bad Content-Length");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_EQ(malformed.body, R"({"error":"malformed request: bad Content-Length","ok":false})");
}

TEST(Router, JsonErrorEscapesAndSortsKeys) {
  const auto r = json_error(502, "a \"quoted\" \\ text\n");
  // In the raw string, \n is a backslash and a letter, so the real newline in the message has to
  // come out escaped.
  EXPECT_EQ(r.body, R"({"error":"a \"quoted\" \\ text\n","ok":false})");
  EXPECT_EQ(r.status, 502u);
}

}  // namespace
}  // namespace vemra::agent
