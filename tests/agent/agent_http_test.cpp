// The agent over the wire: curl over HTTP/1.1 and HTTP/2 against a running
// agent, with an in-process fake Tally behind it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/router.hpp"
#include "agent_fixture.hpp"
#include "support/test_support.hpp"
#include "tally-sim/http_server.hpp"

namespace vemra::agent {
namespace {

using test_support::AgentProcess;
using test_support::curl;
using test_support::CurlResult;

const std::string k_xml_reply = "<ENVELOPE><REPLY>fine</REPLY></ENVELOPE>";

// One agent and one fake Tally for the whole suite: starting them is the slow part.
class AgentHttp : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    tally_ = new tally_sim::HttpServer{[](const tally_sim::Request& req) {
      if (req.body.find("<SLOW/>") != std::string::npos) {
        tally_sim::Response r{200, k_xml_reply};
        r.delay = std::chrono::milliseconds{3000};
        return r;
      }
      return tally_sim::Response{200, req.body == "<ECHO/>" ? std::string{"<ECHOED/>"} : k_xml_reply};
    }};
    agent_ = new AgentProcess{tally_->port()};
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete tally_;
  }

  const std::string& protocol() const { return GetParam(); }
  CurlResult run(std::vector<std::string> args) { return curl(*agent_, protocol(), std::move(args)); }
  std::string bearer() const { return "Authorization: Bearer " + agent_->token(); }
  std::string expected_version() const { return protocol() == "--http2" ? "2" : "1.1"; }

  static tally_sim::HttpServer* tally_;
  static AgentProcess* agent_;
};
tally_sim::HttpServer* AgentHttp::tally_ = nullptr;
AgentProcess* AgentHttp::agent_ = nullptr;

const std::string k_unauthorized = R"({"error":"missing or invalid Authorization: Bearer <token> header","ok":false})";

struct Route {
  const char* name;
  std::string method;
  std::string path;
  bool with_token;
  int status;
  std::string body;  // "@pair": the pair JSON with the agent's token
  std::optional<std::string> allow;
};

const Route k_routes[] = {
    {"GetHealth", "GET", "/health", false, 200, R"({"ok":true,"service":"vemra_tally_proxy","version":"0.2.0"})", {}},
    {"GetPair", "GET", "/pair", false, 200, "@pair", {}},
    {"HealthWithQuery", "GET", "/health?x=1", false, 200,
     R"({"ok":true,"service":"vemra_tally_proxy","version":"0.2.0"})", {}},
    {"PostHealth", "POST", "/health", false, 405, "", "GET,HEAD"},
    {"DeletePair", "DELETE", "/pair", true, 405, "", "GET,HEAD"},
    {"GetTallyNoToken", "GET", "/tally", false, 401, k_unauthorized, {}},
    {"GetTally", "GET", "/tally", true, 405, "", "POST"},
    {"PutTally", "PUT", "/tally", true, 405, "", "POST"},
    {"UnknownNoToken", "GET", "/nope", false, 401, k_unauthorized, {}},
    {"Unknown", "GET", "/nope", true, 404, "", {}},
    {"HealthSlash", "GET", "/health/", true, 404, "", {}},
    {"PostTallyNoToken", "POST", "/tally", false, 401, k_unauthorized, {}},
};

TEST_P(AgentHttp, RouteTable) {
  for (const auto& route : k_routes) {
    SCOPED_TRACE(route.name);
    std::vector<std::string> args{"-X", route.method, agent_->url(route.path)};
    if (route.with_token) args.insert(args.begin(), {"-H", bearer()});
    const auto r = run(args);
    ASSERT_EQ(r.status, route.status) << r.error;
    EXPECT_EQ(r.http_version, expected_version());
    const std::string body =
        route.body == "@pair" ? R"({"ok":true,"token":")" + agent_->token() + R"(","version":"0.2.0"})" : route.body;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("allow"), route.allow);
    if (!body.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
    EXPECT_FALSE(r.header("www-authenticate"));
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_P(AgentHttp, HeadHasTheGetHeadersAndNoBody) {
  for (const std::string path : {"/health", "/pair"}) {
    const auto get = run({agent_->url(path)});
    const auto head = run({"-I", agent_->url(path)});
    ASSERT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.header("content-length"), get.header("content-length"));
    EXPECT_EQ(head.header("content-type"), "application/json");
    // With -I curl writes the head where the body would go: nothing follows it.
    EXPECT_TRUE(head.body.ends_with("\r\n\r\n")) << head.body;
  }
}

TEST_P(AgentHttp, PostTallyForwardsToTally) {
  const auto r = run({"-H", bearer(), "-H", "Content-Type: text/xml", "--data-binary", "<ECHO/>",
                      agent_->url("/tally")});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "<ECHOED/>");
  EXPECT_EQ(r.header("content-type"), "text/xml; charset=utf-8");
}

struct TokenCase {
  const char* name;
  std::vector<std::string> headers;
};

TEST_P(AgentHttp, TokenCasesAreRefused) {
  const std::string t = agent_->token();
  std::string last_differs = t;
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  const TokenCase cases[] = {
      {"Wrong", {"Authorization: Bearer 00000000-0000-4000-8000-000000000000"}},
      {"Missing", {}},
      {"LowerCaseBearer", {"Authorization: bearer " + t}},
      {"TwoSpaces", {"Authorization: Bearer  " + t}},
      {"LastCharDiffers", {"Authorization: Bearer " + last_differs}},
      {"NoScheme", {"Authorization: " + t}},
      // The value is compared as it arrived, blanks after the token included.
      {"TrailingSpace", {"Authorization: Bearer " + t + " "}},
      {"TrailingTab", {"Authorization: Bearer " + t + "\t"}},
      {"TrailingSpaceThenValid", {"Authorization: Bearer " + t + " ", "Authorization: Bearer " + t}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-H", "Content-Type: text/xml", "--data-binary", "<ENVELOPE/>", agent_->url("/tally")};
    for (auto h = c.headers.rbegin(); h != c.headers.rend(); ++h) args.insert(args.begin(), {"-H", *h});
    const auto r = run(args);
    EXPECT_EQ(r.status, 401) << r.error;
    EXPECT_EQ(r.body, k_unauthorized);
  }
}

struct CorsCase {
  const char* name;
  std::string origin;
  bool allowed;
};

// The local development origins are allowed in development builds only.
TEST_P(AgentHttp, CorsOriginsMatchExactly) {
  const bool dev = development_origins_allowed();
  const CorsCase cases[] = {
      {"LocalVite", "http://localhost:5173", dev},
      {"LocalReact", "http://localhost:3000", dev},
      {"LoopbackReact", "http://127.0.0.1:3000", dev},
      {"WebApp", "https://vemra.ai", true},
      {"WebAppWww", "https://www.vemra.ai", true},
      {"TrailingSlash", "http://localhost:5173/", false},
      {"OtherPort", "http://localhost:5174", false},
      {"OtherScheme", "https://localhost:5173", false},
      {"UpperCase", "HTTP://LOCALHOST:5173", false},
      {"LoopbackVite", "http://127.0.0.1:5173", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({"-H", "Origin: " + c.origin, agent_->url("/health")});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allowed ? std::optional{c.origin} : std::nullopt);
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
  // Tally's answer and a failed call carry them as well.
  for (const std::string& query : {std::string{}, "?port=" + std::to_string(vemra::test::free_port())}) {
    SCOPED_TRACE("/tally" + query);
    const auto r = run({"-H", "Origin: https://vemra.ai", "-H", bearer(), "-H", "Content-Type: text/xml",
                        "--data-binary", "<ENVELOPE/>", agent_->url("/tally" + query)});
    EXPECT_EQ(r.status, query.empty() ? 200 : 503) << r.error;
    EXPECT_EQ(r.header("access-control-allow-origin"), "https://vemra.ai");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_P(AgentHttp, PreflightNeedsNoToken) {
  const CorsCase cases[] = {
      {"WebApp", "https://www.vemra.ai", true},
      {"WebAppSlash", "https://www.vemra.ai/", false},
      {"LocalVite", "http://localhost:5173", development_origins_allowed()},
      {"LocalViteSlash", "http://localhost:5173/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run({"-X", "OPTIONS", "-H", "Origin: " + c.origin, "-H", "Access-Control-Request-Method: POST", "-H",
                        "Access-Control-Request-Headers: authorization,content-type", agent_->url("/tally")});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allowed ? std::optional{c.origin} : std::nullopt);
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST");
    EXPECT_EQ(r.header("access-control-allow-headers"), "authorization,content-type");
    EXPECT_EQ(r.header("access-control-max-age"), "3600");
  }
}

TEST_P(AgentHttp, ContentTypeAndBodyChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string message;  // empty: Tally's answer
  };
  const std::string ct415 = "Content-Type must be text/xml or application/xml";
  const Case cases[] = {
      {"TextXmlCharset", {"Content-Type: text/xml; charset=utf-8"}, "<E/>", 200, ""},
      {"AppXmlCharset", {"Content-Type: application/xml;charset=UTF-8"}, "<E/>", 200, ""},
      {"UpperCase", {"Content-Type: Text/XML"}, "<E/>", 415, ct415},
      {"Soap", {"Content-Type: application/soap+xml"}, "<E/>", 415, ct415},
      {"Json", {"Content-Type: application/json"}, "<E/>", 415, ct415},
      {"Missing", {"Content-Type:"}, "<E/>", 415, ct415},
      {"Empty", {"Content-Type: text/xml"}, "", 400, "request body must not be empty"},
      {"NotUtf8", {"Content-Type: text/xml"}, "\xC3\x28", 400, "request body must be valid UTF-8 XML"},
      {"Bom", {"Content-Type: text/xml"}, "\xEF\xBB\xBF<E/>", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-H", bearer()};
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    args.insert(args.end(), {"--data-binary", c.body, agent_->url("/tally")});
    const auto r = run(args);
    ASSERT_EQ(r.status, c.status) << r.error;
    if (c.message.empty()) {
      EXPECT_EQ(r.body, k_xml_reply);
    } else {
      EXPECT_EQ(r.body, nlohmann::json({{"error", c.message}, {"ok", false}}).dump());
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

TEST_P(AgentHttp, BodyLimitIsTenMiB) {
  vemra::test::TempDir tmp;
  const auto over = tmp.path() / "over";
  const auto exact = tmp.path() / "exact";
  vemra::test::write_file(over, std::string(BODY_LIMIT + 1, 'x'));
  vemra::test::write_file(exact, std::string(BODY_LIMIT, 'x'));
  const std::string limit_text = "Failed to buffer the request body: length limit exceeded";

  // Refused from the declared length, even with a wrong Content-Type.
  auto r = run({"-H", bearer(), "-H", "Content-Type: application/json", "--data-binary", "@" + over.string(),
                agent_->url("/tally")});
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_EQ(r.body, limit_text);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");

  // Without a token the body is never looked at.
  r = run({"-H", "Content-Type: text/xml", "--data-binary", "@" + over.string(), agent_->url("/tally")});
  EXPECT_EQ(r.status, 401) << r.error;

  // Exactly the limit is accepted and reaches the Content-Type check.
  r = run({"-H", bearer(), "-H", "Content-Type: application/json", "--data-binary", "@" + exact.string(),
           agent_->url("/tally")});
  EXPECT_EQ(r.status, 415) << r.error;

  if (protocol() == "--http1.1") {
    // A chunked body has no declared length: the limit holds while reading.
    r = run({"-H", bearer(), "-H", "Content-Type: text/xml", "-H", "Transfer-Encoding: chunked", "--data-binary",
             "@" + over.string(), agent_->url("/tally")});
    EXPECT_EQ(r.status, 413) << r.error;
    EXPECT_EQ(r.body, limit_text);
  }
}

TEST_P(AgentHttp, QueryPortChoosesTheTallyPort) {
  const std::string good = std::to_string(tally_->port());
  const std::string dead = std::to_string(vemra::test::free_port());
  struct Case {
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"?port=abc&port=" + good, 200},
      {"?port=" + dead, 503},
      {"?port=" + dead + "x", 200},  // invalid: the default (the fake Tally) is used
      {"?port=+" + good, 200},
      {"?PORT=" + dead, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = run({"-H", bearer(), "-H", "Content-Type: text/xml", "--data-binary", "<E/>",
                        agent_->url("/tally" + c.query)});
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.body, nlohmann::json({{"error", "Tally is not reachable on port " + dead + ". Is Tally Prime running?"},
                                        {"ok", false}})
                            .dump());
    }
  }
}

TEST_P(AgentHttp, TallyHttpFailureIs502) {
  tally_sim::HttpServer failing{[](const tally_sim::Request&) { return tally_sim::Response{500, "boom"}; }};
  const auto r = run({"-H", bearer(), "-H", "Content-Type: text/xml", "--data-binary", "<E/>",
                      agent_->url("/tally?port=" + std::to_string(failing.port()))});
  ASSERT_EQ(r.status, 502) << r.error;
  const auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j.at("ok"), false);
  const std::string message = j.at("error");
  EXPECT_EQ(message, "HTTP call to Tally failed: http://localhost:" + std::to_string(failing.port()) +
                         "/: status code 500");
}

TEST_P(AgentHttp, SlowTallyDoesNotHoldUpOtherRequests) {
  vemra::test::TempDir tmp;
  // The slow call runs as its own curl while this thread asks for /health.
  vemra::test::Process slow{{"/usr/bin/curl", "-sS", protocol(), "--cacert", agent_->cert().string(), "-H", bearer(), "-H",
                             "Content-Type: text/xml", "--data-binary", "<SLOW/>", "-o",
                             (tmp.path() / "slow").string(), agent_->url("/tally")}};
  ASSERT_TRUE(vemra::test::wait_until([&] { return tally_->request_count() > 0; }));
  for (int i = 0; i < 5; ++i) {
    const auto r = run({agent_->url("/health")});
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_TRUE(slow.running()) << "the slow Tally call was still pending while /health was served";
  EXPECT_EQ(slow.wait(std::chrono::seconds{30}), 0);
  EXPECT_EQ(vemra::test::read_file(tmp.path() / "slow"), k_xml_reply);
}

// A Tally call has its own time limit: the connection's limits for reading
// a request and writing an answer do not run while Tally works on it.
TEST_P(AgentHttp, SlowTallyOutlastsTheConnectionsStepLimits) {
  AgentProcess agent{tally_->port(), {"--idle-ms", "500", "--body-ms", "500"}};
  const auto r = curl(agent, protocol(),
                      {"-H", "Authorization: Bearer " + agent.token(), "-H", "Content-Type: text/xml",
                       "--data-binary", "<SLOW/>", agent.url("/tally")});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, k_xml_reply);
}

// A handler that throws in the middle of a Tally call, as an allocation that
// fails does, costs that call its answer (a 500) and nothing else: the agent
// logs it and goes on serving.
TEST_P(AgentHttp, HandlerThatThrowsCostsOnlyItsOwnAnswer) {
  AgentProcess agent{tally_->port(), {"--tally-fault", "throw", "--log", "info"}};
  const std::vector<std::string> post{"-H", "Authorization: Bearer " + agent.token(), "-H", "Content-Type: text/xml"};
  const auto call = [&](const std::string& xml) {
    auto args = post;
    args.insert(args.end(), {"--data-binary", xml, agent.url("/tally")});
    return curl(agent, protocol(), args);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto failed = call("<THROW/>");
    EXPECT_EQ(failed.status, 500) << failed.error;
    EXPECT_EQ(failed.body, R"({"error":"internal error: the Tally call ended without an answer","ok":false})");
    const auto served = call("<ECHO/>");
    EXPECT_EQ(served.status, 200) << served.error;
    EXPECT_EQ(served.body, "<ECHOED/>");
  }
  EXPECT_TRUE(agent.process().running());
  const auto log = agent.data_dir() / "connector.log";
  EXPECT_TRUE(vemra::test::wait_until([&] {
    return vemra::test::read_file(log).find("a handler of the HTTPS agent failed (std::bad_alloc); the agent goes "
                                            "on serving") != std::string::npos;
  })) << vemra::test::read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Protocols, AgentHttp, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) { return info.param == "--http2" ? "Http2" : "Http1"; });

TEST(AgentHttpNames, LocalhostValidatesWithTheCertificate) {
  AgentProcess agent{vemra::test::free_port()};
  const std::string port = std::to_string(agent.port());
  const auto r = curl(agent, "--http2", {"--resolve", "localhost:" + port + ":127.0.0.1",
                                         "https://localhost:" + port + "/health"});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.http_version, "2");
}

}  // namespace
}  // namespace vemra::agent
