// End-to-end: the real connector binary reaching cloud-sim through a CONNECT
// proxy on loopback, set in cloud_proxy or taken from the environment.
#include <gtest/gtest.h>

#include "e2e/peers.hpp"
#include "support/connect_proxy.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::ConnectProxy;
using test::Connector;
using test::ProxyReply;
using test::TallySim;
using test::TempDir;
using test::wait_until;

// Proxy variables a developer's shell may hold; every test states its own.
test::Process::Env proxy_env(std::map<std::string, std::string> set = {}) {
  test::Process::Env env;
  // Both spellings are listed because variable names are case-sensitive on POSIX systems, so
  // clearing only one would leave the other to be inherited.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    env[name] = std::nullopt;
  }
  // Runs after the loop so that a test's value replaces the nullopt: with https_proxy set, that
  // name holds the URL and the other seven stay nullopt. Names outside the list, such as
  // SSL_CERT_FILE, are simply added.
  for (auto& [name, value] : set) env[name] = value;
  return env;
}

// Appending works because config_text ends with a newline and opens no TOML table, so cloud_proxy
// is still a top-level key. The debug level also lets the checks for unlogged secrets cover the
// more detailed log lines.
std::string with_proxy(std::uint16_t tally_port, const std::string& cloud_url, const std::string& proxy) {
  return test::config_text(tally_port, cloud_url, "debug") + "cloud_proxy = \"" + proxy + "\"\n";
}

std::string authority(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(ProxyE2E, WithoutTheSettingTheConnectionIsDirectWhateverTheEnvironmentSays) {
  TempDir tmp;
  ConnectProxy proxy;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  // Both variables point at a live proxy but the settings hold no cloud_proxy line, so a connector
  // that read the environment unasked would show up in the proxy's connection count.
  Connector conn{tmp.path(), test::config_text(tally.port(), test::ws_url(cloud.port())),
                 proxy_env({{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}})};
  ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
  // Checked only after authentication: before that, a count of zero could just mean that the
  // connector had not dialled yet.
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_FALSE(conn.logged("through proxy"));
}

TEST(ProxyE2E, ACommandTravelsThroughTheTunnel) {
  TempDir tmp;
  ConnectProxy proxy;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  Connector conn{tmp.path(), with_proxy(tally.port(), test::ws_url(cloud.port()), proxy.url()), proxy_env()};
  ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
  // Without a key, command() leaves idempotency_key out of the JSON altogether.
  cloud.send(test::command("c1", test::k_voucher, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 1; })) << conn.log();
  EXPECT_EQ(cloud.messages("command_result")[0]["status"], "success");

  // Fatal on purpose, since the next line indexes the first request. One request also shows that
  // the command used the tunnel already open.
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string request = proxy.requests()[0];
  // rfind with position 0 is a starts-with test: it gives 0 on a match at the very start and npos
  // otherwise.
  EXPECT_EQ(request.rfind("CONNECT " + authority(cloud.port()) + " HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(test::header_value(request, "Host"), authority(cloud.port()));
  EXPECT_EQ(test::header_value(request, "Proxy-Authorization"), "");
  // The trailing newline in the expected text pins the end of the log line, so anything appended
  // after the address fails the check.
  EXPECT_TRUE(conn.logged("INFO vemra_tally::wss: connecting to " + test::ws_url(cloud.port()) + "\n"));
  EXPECT_TRUE(conn.logged("INFO vemra_tally::wss: connecting through proxy " + authority(proxy.port()) + "\n"));
}

TEST(ProxyE2E, BasicCredentialsAreSentAndNeverLogged) {
  // A password with the characters that must be percent-encoded in a URL.
  const std::string password = "pa:ss@w%rd";
  // Here ':' becomes %3A, '@' becomes %40 and '%' becomes %25. The connector must undo this before
  // building the header, because the expected Basic value is made from the plain password.
  const std::string encoded = "pa%3Ass%40w%25rd";
  const std::string basic = "Basic dmVtcmE6cGE6c3NAdyVyZA==";  // base64 of "vemra:pa:ss@w%rd"
  TempDir tmp;
  // The handler holds basic by reference, so basic has to be declared before the proxy and thus
  // outlive it. A request with any other header value, or none, gets the 407.
  ConnectProxy proxy{[&](const std::string& request) {
    if (test::header_value(request, "Proxy-Authorization") == basic) return ConnectProxy::tunnel();
    return ConnectProxy::refuse("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"office\"\r\n");
  }};
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  const std::string at = "@" + authority(proxy.port());
  const std::string cloud_url = test::ws_url(cloud.port());
  {
    // Each of the three runs has its own base directory, hence its own connector.log; with a
    // shared one, lines from an earlier run could satisfy a later check. The block scope ends each
    // connector before the next starts.
    Connector conn{tmp.path() / "right", with_proxy(tally.port(), cloud_url, "http://vemra:" + encoded + at),
                   proxy_env()};
    ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
    // substr(6) drops the six characters of "Basic ", so the bare base64 token is found even if it
    // were logged without its scheme.
    for (const std::string& secret : {password, encoded, basic.substr(6)}) {
      EXPECT_FALSE(conn.logged(secret)) << secret;
    }
  }
  {
    Connector conn{tmp.path() / "wrong", with_proxy(tally.port(), cloud_url, "http://vemra:n0t-the-one" + at), proxy_env()};
    ASSERT_TRUE(conn.wait_log("reconnecting in 1s")) << conn.log();
    EXPECT_TRUE(conn.logged("WSS connection failed: proxy " + authority(proxy.port()) +
                            " refused the credentials sent: 407 Proxy Authentication Required\n"))
        << conn.log();
    EXPECT_FALSE(conn.logged("n0t-the-one"));
  }
  {
    // The plain proxy URL carries no user part, so the same 407 must be reported as missing
    // credentials, not as refused ones.
    Connector conn{tmp.path() / "none", with_proxy(tally.port(), cloud_url, proxy.url()),
                   proxy_env()};
    ASSERT_TRUE(conn.wait_log("reconnecting in 1s")) << conn.log();
    EXPECT_TRUE(conn.logged("WSS connection failed: proxy " + authority(proxy.port()) +
                            " asks for authentication: 407 Proxy Authentication Required; no credentials were sent\n"))
        << conn.log();
  }
  // The cloud is shared by the three runs, so a count of one means that only the run with the
  // right password got through.
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);
}

struct FailureCase {
  const char* name;
  ProxyReply reply;
  // Must contain PROXY, because the port is known only once the test has started its proxy.
  std::string expected;  // the text after "WSS connection failed: "; PROXY stands for host:port
};

class ProxyFailureE2E : public testing::TestWithParam<FailureCase> {};

TEST_P(ProxyFailureE2E, IsLoggedNamingTheProxyAndTriedAgain) {
  const auto& c = GetParam();
  TempDir tmp;
  ConnectProxy proxy{[&](const std::string&) { return c.reply; }};
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  Connector conn{tmp.path(), with_proxy(tally.port(), test::ws_url(cloud.port()), proxy.url()), proxy_env()};
  // Only one connector uses this proxy, so a second request can only be a new attempt after the
  // first failure.
  ASSERT_TRUE(wait_until([&] { return proxy.requests().size() >= 2; }, 10s)) << conn.log();
  std::string expected = c.expected;
  expected.replace(expected.find("PROXY"), 5, authority(proxy.port()));
  EXPECT_TRUE(conn.logged("ERROR vemra_tally::wss: WSS connection failed: " + expected + "\n")) << conn.log();
  EXPECT_TRUE(conn.logged("reconnecting in 1s"));
  EXPECT_EQ(cloud.events("authenticated").size(), 0u);
}

using Then = ProxyReply::Then;
const FailureCase k_failures[] = {
    {"refused", ConnectProxy::refuse("403 Forbidden"), "proxy PROXY refused the tunnel: 403 Forbidden"},
    {"closed_during_answer", {"HTTP/1.1 200 Connection est", Then::Close},
     "proxy PROXY closed the connection in the middle of its answer to the tunnel request"},
    // The tunnel opens, then the proxy hangs up on the WebSocket handshake.
    {"closed_mid_handshake", {"HTTP/1.1 200 Connection established\r\n\r\n", Then::CloseOnData},
     "end of stream (through proxy PROXY)"},
};
// The case name becomes the test's suffix, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyFailureE2E, testing::ValuesIn(k_failures),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(SystemProxyE2E, HttpsProxyCarriesTlsToTheCloudHostAndNoProxyGoesAround) {
  TempDir tmp;
  test::make_test_pki(tmp.path());
  ConnectProxy proxy;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(),
                 {"--cert", (tmp.path() / "server.pem").string(), "--key", (tmp.path() / "server.key").string()}};
  // The certificate names localhost only, so TLS through the tunnel works
  // only if it checks the cloud's name and not the proxy's address.
  const std::string cloud_url = "wss://localhost:" + std::to_string(cloud.port()) + "/ws/connector";
  // The test CA is not among the system's roots, so both connectors are pointed at it through
  // SSL_CERT_FILE.
  const std::string ca = (tmp.path() / "ca.pem").string();
  {
    // Without a scheme the variable means an http:// proxy.
    Connector conn{tmp.path() / "proxied", with_proxy(tally.port(), cloud_url, "system"),
                   proxy_env({{"https_proxy", authority(proxy.port())}, {"no_proxy", "example.org"},
                              {"http_proxy", "http://127.0.0.1:1"}, {"SSL_CERT_FILE", ca}})};
    ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
    // The no_proxy entry does not cover localhost, and http_proxy names a different address, so a
    // request arriving here shows that https_proxy was chosen for the wss URL.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("CONNECT localhost:" + std::to_string(cloud.port()) + " HTTP/1.1\r\n", 0), 0u)
        << proxy.requests()[0];
    EXPECT_TRUE(conn.logged("connecting through proxy " + authority(proxy.port()) + "\n"));
  }
  {
    // Uses the upper-case names this time. The exemption has to match localhost despite the space
    // after the comma, the leading dot and the mixed case.
    Connector conn{tmp.path() / "exempt", with_proxy(tally.port(), cloud_url, "system"),
                   proxy_env({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.org, .LocalHost"},
                              {"SSL_CERT_FILE", ca}})};
    ASSERT_TRUE(conn.wait_log("authenticated successfully")) << conn.log();
    EXPECT_FALSE(conn.logged("through proxy"));
  }
  // The total spans both runs: one connection from the proxied connector and none from the exempt
  // one, although both authenticated.
  EXPECT_EQ(proxy.connections(), 1u);
  EXPECT_EQ(cloud.events("authenticated").size(), 2u);
}

}  // namespace
}  // namespace vemra
