// The proxy's pure pieces: the cloud_proxy setting, the choice from the
// environment and the Internet settings, the exemption lists, the CONNECT
// request and what the proxy's answer means.
#include "net/proxy.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace vemra::net {
namespace {

using platform::InternetSettings;
using platform::ProxyEnvironment;

// Every password in these tables; no text a test gets back may hold it.
constexpr const char* k_secret = "s3cret";

ProxyServer server(std::string host, std::string port, std::optional<ProxyCredentials> creds = std::nullopt) {
  return ProxyServer{std::move(host), std::move(port), std::move(creds)};
}

// --- the setting -------------------------------------------------------------

struct SettingCase {
  const char* name;
  std::string value;
  std::optional<ProxySetting> expected;  // nothing: an error
  std::string error;
};

class ProxySettingParse : public testing::TestWithParam<SettingCase> {};

TEST_P(ProxySettingParse, GivesTheProxyOrSaysWhatIsWrong) {
  const auto& c = GetParam();
  const auto r = parse_proxy_setting(c.value);
  if (c.expected) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), *c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().message().find(k_secret), std::string::npos);
  }
}

const std::string k_invalid = "invalid cloud_proxy setting: ";
const std::string k_expected_form = k_invalid + "expected \"system\" or http://[user:password@]host:port";

const SettingCase k_settings[] = {
    {"empty_is_direct", "", DirectConnection{}, ""},
    {"system", "system", SystemProxy{}, ""},
    {"system_is_lower_case", "System", std::nullopt, k_expected_form},
    {"host_and_port", "http://proxy.corp:3128", server("proxy.corp", "3128"), ""},
    {"scheme_in_any_case_trailing_slash", "HTTP://Proxy.Corp:8080/", server("Proxy.Corp", "8080"), ""},
    {"port_80_by_default", "http://proxy.corp", server("proxy.corp", "80"), ""},
    {"ipv4", "http://10.0.0.1:3128", server("10.0.0.1", "3128"), ""},
    {"ipv6_in_brackets", "http://[::1]:8080", server("::1", "8080"), ""},
    {"ipv6_default_port", "http://[fe80::1]", server("fe80::1", "80"), ""},
    {"credentials_percent_decoded", "http://u%20ser:p%40ss%3Aword@10.0.0.1:3128",
     server("10.0.0.1", "3128", ProxyCredentials{"u ser", "p@ss:word"}), ""},
    {"password_holds_colons", "http://a:b:c@h:1", server("h", "1", ProxyCredentials{"a", "b:c"}), ""},
    {"last_at_ends_the_credentials", "http://u:p@ss@h:1", server("h", "1", ProxyCredentials{"u", "p@ss"}), ""},
    {"user_without_password", "http://user@h:1", server("h", "1", ProxyCredentials{"user", ""}), ""},
    {"no_scheme", "proxy.corp:3128", std::nullopt, k_expected_form},
    {"https_proxy", "https://proxy:443", std::nullopt, k_invalid + "only http:// proxies are supported, not https://"},
    {"socks", "socks5://u:s3cret@h:1080", std::nullopt,
     k_invalid + "only http:// proxies are supported, not socks5://"},
    {"port_zero", "http://h:0", std::nullopt, k_invalid + "port \"0\" is not a number from 1 to 65535"},
    {"port_too_big", "http://u:s3cret@h:65536", std::nullopt,
     k_invalid + "port \"65536\" is not a number from 1 to 65535"},
    {"port_not_digits", "http://h:31a8", std::nullopt, k_invalid + "port \"31a8\" is not a number from 1 to 65535"},
    {"port_empty", "http://h:", std::nullopt, k_invalid + "the port is empty"},
    {"no_host", "http://u:s3cret@:3128", std::nullopt, k_invalid + "no proxy host"},
    {"bad_percent", "http://u:s3c%zzret@h:1", std::nullopt,
     k_invalid + "the user name or password holds a % not followed by two hex digits"},
    {"truncated_percent", "http://u:s3cret%4@h:1", std::nullopt,
     k_invalid + "the user name or password holds a % not followed by two hex digits"},
    {"user_with_colon", "http://a%3Ab:s3cret@h:1", std::nullopt, k_invalid + "the user name must not contain ':'"},
    {"path", "http://h:1/proxy", std::nullopt, k_invalid + "nothing may follow host:port but a single /"},
    {"query", "http://h:1?x", std::nullopt, k_invalid + "nothing may follow host:port but a single /"},
    {"open_bracket", "http://[::1:8080", std::nullopt, k_invalid + "an IPv6 address must end with ]"},
    {"not_ipv6", "http://[proxy]:8080", std::nullopt, k_invalid + "[proxy] is not an IPv6 address"},
    {"ipv6_without_brackets", "http://::1:3128", std::nullopt,
     k_invalid + "an IPv6 address must be written in brackets"},
    {"space_in_host", "http://pro xy:1", std::nullopt,
     k_invalid + "\"pro xy\" is not a host name"},
    // What the errors quote of the value goes through the redaction too.
    {"credentials_before_a_scheme", "u:s3cret@h://p:1", std::nullopt,
     k_invalid + "only http:// proxies are supported, not ***@h://"},
    {"encoded_credentials_in_the_host", "http://u%3As3cret%40p:1", std::nullopt,
     k_invalid + "\"***@p\" is not a host name"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProxySettingParse, testing::ValuesIn(k_settings),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(ProxyServer, DisplaysHostAndPortButNeverTheCredentials) {
  EXPECT_EQ(server("proxy.corp", "3128", ProxyCredentials{"u", k_secret}).display(), "proxy.corp:3128");
  EXPECT_EQ(server("::1", "8080").display(), "[::1]:8080");
}

// --- what texts show of a proxy value ---------------------------------------

struct RedactCase {
  const char* name;
  std::string value;
  std::string shown;
};

class ProxyRedaction : public testing::TestWithParam<RedactCase> {};

TEST_P(ProxyRedaction, RemovesEveryFormOfCredentialsAndKeepsTheAddress) {
  const auto& c = GetParam();
  const std::string shown = redact_proxy(c.value);
  EXPECT_EQ(shown, c.shown);
  // Neither the password nor the user name, in any of their forms, is left.
  for (const char* part : {"s3cret", "S3cret", "s3%40cret", "alice", "YWxpY2U6czNjcmV0", "%3A"}) {
    if (c.value == c.shown) break;
    EXPECT_EQ(shown.find(part), std::string::npos) << part << " in " << shown;
  }
  // What the report removes covers whatever the redaction took out.
  if (c.value != c.shown) {
    const auto secrets = proxy_secrets(c.value);
    EXPECT_FALSE(secrets.empty());
  } else {
    EXPECT_TRUE(proxy_secrets(c.value).empty()) << c.value;
  }
}

const RedactCase k_redactions[] = {
    {"no_scheme", "alice:s3cret@proxy.example:8080", "***@proxy.example:8080"},
    {"with_scheme", "http://alice:s3cret@proxy.example:8080", "http://***@proxy.example:8080"},
    {"trailing_slash", "http://alice:s3cret@proxy.example:8080/", "http://***@proxy.example:8080/"},
    {"other_scheme", "socks5://alice:s3cret@proxy.example:1080", "socks5://***@proxy.example:1080"},
    {"user_only", "http://s3cret@proxy.example:8080", "http://***@proxy.example:8080"},
    {"user_only_no_scheme", "s3cret@proxy.example:8080", "***@proxy.example:8080"},
    {"quoted", "\"alice:s3cret@proxy.example:8080\"", "\"***@proxy.example:8080\""},
    {"percent_encoded_parts", "http://al%40ice:s3%40cret@proxy.example:8080", "http://***@proxy.example:8080"},
    {"percent_encoded_whole", "http%3A%2F%2Falice%3As3cret%40proxy.example%3A8080", "http://***@proxy.example:8080"},
    {"encoded_without_scheme", "alice%3As3cret%40proxy.example:8080", "***@proxy.example:8080"},
    {"unencoded_at_in_password", "http://alice:s3@cret@proxy.example:8080", "http://***@proxy.example:8080"},
    {"unencoded_slash_in_password", "http://alice:s3/cret@proxy.example:8080", "http://***@proxy.example:8080"},
    {"unencoded_hash_in_password", "alice:s3#cret@proxy.example:8080", "***@proxy.example:8080"},
    {"ipv6", "http://alice:s3cret@[::1]:8080", "http://***@[::1]:8080"},
    {"windows_list", "http=alice:s3cret@p:80;https=alice:s3cret@p:443", "***@p:443"},
    {"basic", "Basic YWxpY2U6czNjcmV0", "Basic ***"},
    {"basic_any_case", "basic\tYWxpY2U6czNjcmV0", "basic\t***"},
    {"header", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0", "Proxy-Authorization: ***"},
    {"header_without_scheme", "proxy-authorization:YWxpY2U6czNjcmV0", "proxy-authorization:***"},
    {"bearer", "Bearer s3cret", "Bearer ***"},
    // Nothing to remove: the value stays as it is.
    {"plain", "http://proxy.example:8080", "http://proxy.example:8080"},
    {"plain_no_scheme", "proxy.example:8080", "proxy.example:8080"},
    {"basic_in_a_name", "http://basic.example:80", "http://basic.example:80"},
    {"system", "system", "system"},
    {"empty", "", ""},
    {"stray_percent", "http://p%zz:1", "http://p%zz:1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProxyRedaction, testing::ValuesIn(k_redactions),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(ProxySecrets, AreTheCredentialsAsWrittenDecodedAndSent) {
  const auto secrets = proxy_secrets("http://al%40ice:s3%40cret@proxy.example:8080");
  for (const std::string& expected : std::vector<std::string>{"al%40ice:s3%40cret", "s3%40cret", "s3@cret",
                                     basic_credentials(ProxyCredentials{"al@ice", "s3@cret"})}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), expected), secrets.end()) << expected;
  }
  // A user name beside a password is no secret (it would take every
  // "alice" out of a report); alone it may be a token.
  EXPECT_EQ(std::find(secrets.begin(), secrets.end(), "al@ice"), secrets.end());
  const auto token = proxy_secrets("t0ken@proxy.example:8080");
  EXPECT_NE(std::find(token.begin(), token.end(), "t0ken"), token.end());
  // A value encoded as a whole is a secret as it stands.
  const std::string encoded = "http%3A%2F%2Falice%3As3cret%40p%3A1";
  const auto whole = proxy_secrets(encoded);
  EXPECT_NE(std::find(whole.begin(), whole.end(), encoded), whole.end());
  EXPECT_NE(std::find(whole.begin(), whole.end(), "s3cret"), whole.end());
}

// --- the environment ---------------------------------------------------------

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> vars;
  bool tls;
  std::string host;
  std::optional<ProxyServer> expected;  // nothing: direct
  std::string error;                    // not empty: an error
};

class EnvironmentProxy : public testing::TestWithParam<EnvCase> {};

// A choice is the expected proxy (or direct), or the expected error.
void expect_choice(const Result<std::optional<ProxyServer>>& r, const std::optional<ProxyServer>& expected,
                   const std::string& error) {
  if (!error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(r.error().message().find(k_secret), std::string::npos);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), expected);
}

TEST_P(EnvironmentProxy, ChoosesLikeCurl) {
  const auto& c = GetParam();
  expect_choice(proxy_from_environment(ProxyEnvironment{c.vars}, c.tls, c.host), c.expected, c.error);
}

const EnvCase k_env[] = {
    {"nothing_set", {}, true, "cloud.example", std::nullopt, ""},
    {"https_proxy", {{"https_proxy", "http://p:1"}}, true, "cloud.example", server("p", "1"), ""},
    {"upper_case_https", {{"HTTPS_PROXY", "http://P:2"}}, true, "cloud.example", server("P", "2"), ""},
    {"lower_case_first", {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://P:2"}}, true, "c", server("p", "1"), ""},
    {"empty_counts_as_unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://P:2"}}, true, "c", server("P", "2"), ""},
    {"http_proxy_not_for_wss", {{"http_proxy", "http://p:1"}}, true, "c", std::nullopt, ""},
    {"http_proxy_for_ws", {{"http_proxy", "http://p:1"}, {"https_proxy", "http://s:2"}}, false, "c", server("p", "1"), ""},
    {"upper_http_proxy_never", {{"HTTP_PROXY", "http://p:1"}}, false, "c", std::nullopt, ""},
    {"https_proxy_not_for_ws", {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}}, false, "c",
     std::nullopt, ""},
    {"no_scheme_means_http", {{"https_proxy", "proxy.corp:3128"}}, true, "c", server("proxy.corp", "3128"), ""},
    {"credentials", {{"https_proxy", "http://u:s3cret@p:1/"}}, true, "c",
     server("p", "1", ProxyCredentials{"u", k_secret}), ""},
    {"socks_is_an_error", {{"https_proxy", "socks5h://u:s3cret@p:1080"}}, true, "c", std::nullopt,
     "invalid proxy in https_proxy: only http:// proxies are supported, not socks5h://"},
    {"upper_case_error_names_it", {{"HTTPS_PROXY", "https://p:443"}}, true, "c", std::nullopt,
     "invalid proxy in HTTPS_PROXY: only http:// proxies are supported, not https://"},
    {"no_proxy_exempts", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, true, "cloud.example.com",
     std::nullopt, ""},
    {"no_proxy_other_host", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.org"}}, true, "cloud.example.com",
     server("p", "1"), ""},
    {"upper_no_proxy", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "example.com"}}, true, "cloud.example.com",
     std::nullopt, ""},
    {"lower_no_proxy_first", {{"https_proxy", "http://p:1"}, {"no_proxy", "x.org"}, {"NO_PROXY", "example.com"}}, true,
     "cloud.example.com", server("p", "1"), ""},
    {"empty_no_proxy_is_unset", {{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}}, true,
     "cloud.example.com", std::nullopt, ""},
    {"exempt_host_ignores_a_bad_proxy", {{"https_proxy", "socks5://p:1"}, {"no_proxy", "*"}}, true, "c", std::nullopt,
     ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentProxy, testing::ValuesIn(k_env),
                         [](const auto& info) { return std::string{info.param.name}; });

struct ListCase {
  std::string list;
  std::string host;
  bool matches;
};

std::string list_case_name(const testing::TestParamInfo<ListCase>& info) {
  return "case_" + std::to_string(info.index);
}

class NoProxy : public testing::TestWithParam<ListCase> {};

TEST_P(NoProxy, Matches) {
  EXPECT_EQ(no_proxy_matches(GetParam().list, GetParam().host), GetParam().matches)
      << "no_proxy=\"" << GetParam().list << "\" host=" << GetParam().host;
}

const ListCase k_no_proxy[] = {
    {"", "example.com", false},
    {"*", "example.com", true},
    {"*", "10.1.1.1", true},
    {"example.com", "example.com", true},
    {"example.com", "cloud.example.com", true},
    {".example.com", "cloud.example.com", true},
    {".example.com", "example.com", true},
    {"example.com", "badexample.com", false},
    {"ample.com", "example.com", false},
    {"cloud.example.com", "example.com", false},
    {"EXAMPLE.com", "Cloud.Example.COM", true},
    {"example.com.", "cloud.example.com", true},
    {"example.com", "cloud.example.com.", true},
    {"a.org,example.com", "example.com", true},
    {" a.org , example.com ", "example.com", true},
    {"a.org example.com", "example.com", true},
    {"a.org,,b.org", "example.com", false},
    {"example.com:443", "example.com", true},
    {"localhost", "localhost", true},
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.1:8443", "127.0.0.1", true},
    {"127.0.0.1", "localhost", false},  // no name is looked up
    {"localhost", "127.0.0.1", false},
    {"0.0.1", "127.0.0.1", false},  // an address is not a name
    {"10.0.0.0/8", "10.1.2.3", true},
    {"10.0.0.0/8", "11.0.0.1", false},
    {"192.168.1.0/24", "192.168.1.77", true},
    {"192.168.1.0/24", "192.168.2.1", false},
    {"192.168.1.128/25", "192.168.1.127", false},
    {"0.0.0.0/0", "8.8.8.8", true},
    {"10.0.0.0/8", "ten.example", false},
    {"10.0.0.0/33", "10.0.0.1", false},
    {"::1", "::1", true},
    {"[::1]:443", "::1", true},
    {"::1", "[::1]", true},
    {"0:0::1", "::1", true},
    {"fd00::/8", "fd12::1", true},
    {"fd00::/8", "fe80::1", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, NoProxy, testing::ValuesIn(k_no_proxy), list_case_name);

// --- the Internet settings ---------------------------------------------------

class ProxyOverride : public testing::TestWithParam<ListCase> {};

TEST_P(ProxyOverride, Matches) {
  EXPECT_EQ(proxy_override_matches(GetParam().list, GetParam().host), GetParam().matches)
      << "ProxyOverride=\"" << GetParam().list << "\" host=" << GetParam().host;
}

const ListCase k_override[] = {
    {"", "cloud.example.com", false},
    {"<local>", "intranet", true},
    {"<local>", "cloud.example.com", false},
    {"*.corp.example", "cloud.corp.example", true},
    {"*.corp.example", "corp.example", false},
    {"10.*", "10.1.2.3", true},
    {"10.*", "110.1.2.3", false},
    {"cloud.example.com", "CLOUD.Example.com", true},
    {"clo*ple.com", "cloud.example.com", true},
    {"a.com;b.com", "b.com", true},
    {"a.com; b.com ;", "b.com", true},
    {"*", "anything.example", true},
    // Loopback goes around the proxy unless <-loopback> says otherwise.
    {"", "localhost", true},
    {"", "127.0.0.1", true},
    {"", "::1", true},
    {"<-loopback>", "localhost", false},
    {"<-loopback>;<local>", "::1", false},
    {"<-LOOPBACK>;localhost", "localhost", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProxyOverride, testing::ValuesIn(k_override), list_case_name);

struct InternetCase {
  const char* name;
  InternetSettings settings;
  bool tls;
  std::string host;
  std::optional<ProxyServer> expected;
  std::string error;
};

class InternetSettingsProxy : public testing::TestWithParam<InternetCase> {};

TEST_P(InternetSettingsProxy, ChoosesLikeTheSystem) {
  const auto& c = GetParam();
  expect_choice(proxy_from_internet_settings(c.settings, c.tls, c.host), c.expected, c.error);
}

InternetSettings enabled(std::string server, std::string override_list = "") {
  return InternetSettings{true, std::move(server), std::move(override_list), ""};
}

const InternetCase k_internet[] = {
    {"disabled", InternetSettings{false, "proxy:8080", "", ""}, true, "c.example", std::nullopt, ""},
    {"enabled_without_server", enabled(""), true, "c.example", std::nullopt, ""},
    {"one_for_all_wss", enabled("proxy:8080"), true, "c.example", server("proxy", "8080"), ""},
    {"one_for_all_ws", enabled("proxy:8080"), false, "c.example", server("proxy", "8080"), ""},
    {"with_scheme", enabled("http://proxy:8080/"), true, "c.example", server("proxy", "8080"), ""},
    {"per_protocol_wss", enabled("http=hp:80;https=sp:443"), true, "c.example", server("sp", "443"), ""},
    {"per_protocol_ws", enabled("http=hp:80;https=sp:443"), false, "c.example", server("hp", "80"), ""},
    {"per_protocol_any_case", enabled("ftp=f:21 HTTPS=sp:443"), true, "c.example", server("sp", "443"), ""},
    {"no_entry_for_wss", enabled("http=hp:80"), true, "c.example", std::nullopt, ""},
    {"socks_only", enabled("socks=s:1080"), false, "c.example", std::nullopt, ""},
    {"override", enabled("proxy:8080", "*.example;<local>"), true, "c.example", std::nullopt, ""},
    {"override_other", enabled("proxy:8080", "*.corp"), true, "c.example", server("proxy", "8080"), ""},
    {"loopback_exempt", enabled("proxy:8080"), true, "localhost", std::nullopt, ""},
    {"loopback_through", enabled("proxy:8080", "<-loopback>"), true, "localhost", server("proxy", "8080"), ""},
    {"bad_scheme", enabled("https=socks5://s:1080"), true, "c.example", std::nullopt,
     "invalid proxy in the Windows Internet settings (ProxyServer): only http:// proxies are supported, not socks5://"},
};
INSTANTIATE_TEST_SUITE_P(Cases, InternetSettingsProxy, testing::ValuesIn(k_internet),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(ProxyFor, AsksTheSystemOnlyForTheSettingSystem) {
  int asked = 0;
  const auto system = [&]() -> platform::SystemProxySettings {
    ++asked;
    return ProxyEnvironment{{{"https_proxy", "http://envproxy:3128"}}};
  };
  auto direct = proxy_for("", true, "cloud.example", system);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.value(), std::nullopt);
  auto own = proxy_for("http://own:1", true, "cloud.example", system);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value(), server("own", "1"));
  EXPECT_FALSE(proxy_for("socks5://x:1", true, "cloud.example", system).ok());
  EXPECT_EQ(asked, 0);

  auto sys = proxy_for("system", true, "cloud.example", system);
  ASSERT_TRUE(sys.ok());
  EXPECT_EQ(sys.value(), server("envproxy", "3128"));
  EXPECT_EQ(asked, 1);
  const auto windows = [] { return platform::SystemProxySettings{enabled("http=hp:80;https=sp:443")}; };
  EXPECT_EQ(proxy_for("system", false, "cloud.example", windows).value(), server("hp", "80"));
}

// --- the CONNECT request -----------------------------------------------------

struct RequestCase {
  std::string host;
  std::string port;
  std::optional<ProxyCredentials> credentials;
  std::string expected;
};

class ConnectRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(ConnectRequest, IsTheExactBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(connect_request(c.host, c.port, c.credentials), c.expected);
}

const RequestCase k_requests[] = {
    {"cloud.example.com", "443", std::nullopt,
     "CONNECT cloud.example.com:443 HTTP/1.1\r\nHost: cloud.example.com:443\r\n\r\n"},
    {"::1", "8443", std::nullopt, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
    // RFC 7617's example.
    {"h", "80", ProxyCredentials{"Aladdin", "open sesame"},
     "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
    {"h", "80", ProxyCredentials{"user", ""},
     "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
    {"h", "80", ProxyCredentials{"\xC3\xBC", "p\xC3\xA4ss"},
     "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic w7w6cMOkc3M=\r\n\r\n"},
    {"h", "80", ProxyCredentials{"u", "p@ss:word"},
     "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic dTpwQHNzOndvcmQ=\r\n\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ConnectRequest, testing::ValuesIn(k_requests));

// --- the proxy's answer ------------------------------------------------------

TEST(ProxyAnswer, ReadingStopsExactlyAtTheEndOfTheHeader) {
  // Fed a byte at a time, as the session reads, the scan must say Complete
  // at the header's last byte and not before, so no tunnel byte is taken.
  const std::string header = "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n";
  const std::string stream = header + "\x16\x03\x03 tunnel bytes\r\n\r\n";
  std::string received;
  for (char c : stream) {
    if (scan_proxy_answer(received) != AnswerScan::NeedMore) break;
    received.push_back(c);
  }
  EXPECT_EQ(received, header);
  EXPECT_EQ(scan_proxy_answer(received), AnswerScan::Complete);

  // Something else is known for what it is at its first differing byte.
  EXPECT_EQ(scan_proxy_answer("S"), AnswerScan::NotHttp);
  EXPECT_EQ(scan_proxy_answer("HTTP"), AnswerScan::NeedMore);
  EXPECT_EQ(scan_proxy_answer("HTTP/1.1 200 OK\r\n"), AnswerScan::NeedMore);
  EXPECT_EQ(scan_proxy_answer(""), AnswerScan::NeedMore);
  // A header that never ends stops at the limit.
  EXPECT_EQ(scan_proxy_answer("HTTP/1.1 200 OK\r\nX: " + std::string(PROXY_ANSWER_LIMIT, 'a')), AnswerScan::TooLarge);
}

struct AnswerCase {
  const char* name;
  std::string received;
  bool credentials_sent;
  std::string expected;  // empty: the tunnel is open
  bool prefix = false;   // expected is only the start of the text
};

class ProxyAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ProxyAnswer, BecomesTheSessionsError) {
  const auto& c = GetParam();
  ProxyServer proxy = server("127.0.0.1", "3128");
  if (c.credentials_sent) proxy.credentials = ProxyCredentials{"user", k_secret};
  const Status s = tunnel_answer(proxy, c.received);
  if (c.expected.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().message();
    return;
  }
  ASSERT_FALSE(s.ok());
  if (c.prefix) {
    EXPECT_EQ(s.error().message().rfind(c.expected, 0), 0u) << s.error().message();
  } else {
    EXPECT_EQ(s.error().message(), c.expected);
  }
  EXPECT_EQ(s.error().message().find(k_secret), std::string::npos);
}

const std::string k_not_http = "proxy 127.0.0.1:3128 answered the tunnel request with something that is not HTTP";

const AnswerCase k_answers[] = {
    {"established", "HTTP/1.1 200 Connection established\r\n\r\n", false, ""},
    {"http_1_0", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", true, ""},
    {"other_2xx", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
    {"length_is_ignored", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, ""},
    {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\n", false,
     "proxy 127.0.0.1:3128 refused the tunnel: 403 Forbidden"},
    {"forbidden_with_credentials", "HTTP/1.1 403 Forbidden\r\n\r\n", true,
     "proxy 127.0.0.1:3128 refused the tunnel: 403 Forbidden"},
    {"empty_reason", "HTTP/1.1 502 \r\n\r\n", false, "proxy 127.0.0.1:3128 refused the tunnel: 502 Bad Gateway"},
    {"reason_is_made_printable", "HTTP/1.1 403 Blocked \xC3\xA9t\xC3\xA9\r\n\r\n", false,
     "proxy 127.0.0.1:3128 refused the tunnel: 403 Blocked ??t??"},
    {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://portal/\r\n\r\n", false,
     "proxy 127.0.0.1:3128 refused the tunnel: 302 Found"},
    {"auth_needed", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n",
     false,
     "proxy 127.0.0.1:3128 asks for authentication: 407 Proxy Authentication Required; no credentials were sent"},
    {"credentials_refused", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", true,
     "proxy 127.0.0.1:3128 refused the credentials sent: 407 Proxy Authentication Required"},
    {"other_schemes_only",
     "HTTP/1.1 407 Denied\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate abc\r\n\r\n", true,
     "proxy 127.0.0.1:3128 refused the credentials sent: 407 Denied; it offers NTLM, Negotiate and the connector "
     "supports only Basic"},
    {"ssh_banner", "SSH-2.0-OpenSSH_9.2\r\n", false, k_not_http},
    {"tls_alert", std::string{"\x15\x03\x03\x00\x02\x02\x28", 7}, false, k_not_http},
    {"bare_line_feeds", "HTTP/1.1 200 OK\n\n", false, k_not_http + " (", true},
    {"bad_status", "HTTP/1.1 2x0 OK\r\n\r\n", false, k_not_http + " (", true},
    {"too_large", "HTTP/1.1 200 OK\r\nX: " + std::string(PROXY_ANSWER_LIMIT, 'a'), false,
     "proxy 127.0.0.1:3128 sent an answer header longer than 8192 bytes"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProxyAnswer, testing::ValuesIn(k_answers),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(ProxyAnswer, AConnectionThatEndsEarlySaysWhen) {
  const ProxyServer proxy = server("127.0.0.1", "3128", ProxyCredentials{"u", k_secret});
  namespace error = boost::asio::error;
  EXPECT_EQ(tunnel_broken(proxy, error::eof, ""),
            "proxy 127.0.0.1:3128 closed the connection before answering the tunnel request");
  EXPECT_EQ(tunnel_broken(proxy, error::eof, "HTTP/1.1 200 Conn"),
            "proxy 127.0.0.1:3128 closed the connection in the middle of its answer to the tunnel request");
  const boost::system::error_code reset = error::connection_reset;
  EXPECT_EQ(tunnel_broken(proxy, reset, ""),
            "lost the connection to proxy 127.0.0.1:3128 before its answer to the tunnel request: " + reset.message());
  EXPECT_EQ(tunnel_broken(proxy, reset, "HTTP/1."),
            "lost the connection to proxy 127.0.0.1:3128 during its answer to the tunnel request: " + reset.message());
}

}  // namespace
}  // namespace vemra::net
