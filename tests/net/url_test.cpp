// The one URL splitter: ws/wss for the cloud link, http/https for the
// update feed.
#include "net/url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vemra::net {
namespace {

// Runs parse_url over a table of addresses: a row gives the URL and the two schemes the caller
// accepts, and expects either a whole Url or an exact error text.
struct UrlCase {
  std::string url;
  std::string plain_scheme;
  std::string tls_scheme;
  // Decides which branch the test takes; error is read only when this is empty.
  std::optional<Url> parsed;  // nothing: an error
  std::string error;
};

class UrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, TakesTheAddressApart) {
  const auto& c = GetParam();
  auto r = parse_url(c.url, c.plain_scheme, c.tls_scheme);
  if (c.parsed) {
    // Stops here on a failed parse, before value() is read from a result that has none.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), *c.parsed);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

const UrlCase k_urls[] = {
    {"wss://vemra.ai/ws/connector", "ws", "wss", Url{true, "vemra.ai", "443", "vemra.ai", "/ws/connector"}, ""},
    {"ws://127.0.0.1:8080", "ws", "wss", Url{false, "127.0.0.1", "8080", "127.0.0.1:8080", "/"}, ""},
    {"ws://h/p?a=1#frag", "ws", "wss", Url{false, "h", "80", "h", "/p?a=1"}, ""},
    {"WSS://[::1]:9443/x", "ws", "wss", Url{true, "::1", "9443", "[::1]:9443", "/x"}, ""},
    {"https://vemra.ai/ws", "ws", "wss", std::nullopt, "URL error: URL scheme not supported"},
    {"vemra.ai/ws", "ws", "wss", std::nullopt, "URL error: relative URL without a base"},
    {"ws:///path", "ws", "wss", std::nullopt, "URL error: no host name in the URL"},
    {"ws://h:99999/", "ws", "wss", std::nullopt, "URL error: invalid port number"},
    {"ws://h:x/", "ws", "wss", std::nullopt, "URL error: invalid port number"},
    {"HTTPS://feed.example/m.json?v=1", "http", "https",
     Url{true, "feed.example", "443", "feed.example", "/m.json?v=1"}, ""},
    {"http://127.0.0.1:8443", "http", "https", Url{false, "127.0.0.1", "8443", "127.0.0.1:8443", "/"}, ""},
    {"wss://feed.example/", "http", "https", std::nullopt, "URL error: URL scheme not supported"},
};
// Without a name generator the cases are named by index, so a row inserted midway renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Cases, UrlParse, testing::ValuesIn(k_urls));

}  // namespace
}  // namespace vemra::net
