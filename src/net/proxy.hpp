// The HTTP proxy of outgoing connections (the cloud link's and the
// updater's): the cloud_proxy setting, the choice of proxy from the system's
// settings, and the CONNECT exchange as bytes out and in. The callers only
// move these bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "platform/system_proxy.hpp"

namespace vemra::net {

struct ProxyCredentials {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

// An HTTP proxy that opens tunnels with CONNECT.
struct ProxyServer {
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // 1-65535 in decimal
  std::optional<ProxyCredentials> credentials;
  // host:port (an IPv6 literal in brackets) and never the credentials: the
  // form logs and error texts show.
  std::string display() const;
  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// "http://[user[:password]@]host[:port][/]" with user and password
// percent-decoded, an IPv6 literal in brackets, and port 80 when none is
// given. With `scheme_optional` (the environment's and the system's
// settings) text without "scheme://" means http. The error text says what is
// wrong without repeating the credentials.
Result<ProxyServer> parse_proxy_url(std::string_view text, bool scheme_optional);

// The cloud_proxy setting.
struct DirectConnection {
  friend bool operator==(const DirectConnection&, const DirectConnection&) = default;
};
struct SystemProxy {
  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};
using ProxySetting = std::variant<DirectConnection, SystemProxy, ProxyServer>;

// Empty: direct; "system": the platform's setting; otherwise an http:// proxy
// URL. Anything else is the error "invalid cloud_proxy setting: ...".
Result<ProxySetting> parse_proxy_setting(std::string_view value);

// Whether a no_proxy list (comma- or space-separated; "*" for every host;
// names matching whole labels from the right, with or without a leading dot,
// in any letter case; IP literals; CIDR ranges; ports ignored) exempts `host`.
bool no_proxy_matches(std::string_view list, std::string_view host);

// Whether a ProxyOverride list (';'-separated patterns with '*' wildcards,
// "<local>" for names without a dot, "<-loopback>" to send loopback through
// the proxy too) exempts `host`. Loopback hosts are exempt unless
// "<-loopback>" is listed, as in the system's own HTTP stack.
bool proxy_override_matches(std::string_view list, std::string_view host);

// The proxy for a connection to `host` (`tls`: a wss or https URL), or nothing for a
// direct connection. From the environment: https_proxy, else HTTPS_PROXY,
// for TLS; http_proxy (lower case only) for plain connections; empty variables count as
// unset; no_proxy, else NO_PROXY, exempts hosts.
Result<std::optional<ProxyServer>> proxy_from_environment(const platform::ProxyEnvironment& env, bool tls,
                                                          std::string_view host);
// From the Internet settings: ProxyServer's "https=" entry for TLS and
// "http=" entry for plain connections, or its single address for both; ProxyOverride exempts
// hosts; nothing while ProxyEnable is off.
Result<std::optional<ProxyServer>> proxy_from_internet_settings(const platform::InternetSettings& settings, bool tls,
                                                                std::string_view host);

// The proxy the cloud_proxy setting gives for a connection to `host`;
// `system` is asked only for the setting "system".
Result<std::optional<ProxyServer>> proxy_for(
    std::string_view setting, bool tls, std::string_view host,
    const std::function<platform::SystemProxySettings()>& system = platform::system_proxy_settings);

// A proxy value as written (the cloud_proxy setting, a proxy variable, the
// system's ProxyServer) as texts may show it: whatever it holds of
// credentials becomes "***" and the host and port stay, so
// "alice:S3cret@proxy.example:8080" reads "***@proxy.example:8080". That is
// the user name and password before the last '@' (after "scheme://" when
// there is one), also when the whole value was percent-encoded, and the
// value after an authorization scheme ("Basic ...") or after
// "Proxy-Authorization:".
std::string redact_proxy(std::string_view value);

// The secrets of a proxy value as they may appear elsewhere: each credential
// redact_proxy removes as written, the password alone, their
// percent-decoded forms and the Basic credentials sent for them.
std::vector<std::string> proxy_secrets(std::string_view value);

// Basic authentication's credentials as sent: base64 of "user:password".
std::string basic_credentials(const ProxyCredentials& credentials);

// The CONNECT request for a tunnel to host:port, with Proxy-Authorization
// (Basic) when credentials are given.
std::string connect_request(std::string_view host, std::string_view port,
                            const std::optional<ProxyCredentials>& credentials);

// The largest answer header taken from a proxy.
inline constexpr std::size_t PROXY_ANSWER_LIMIT = 8192;

// How far the proxy's answer has come, given all bytes received so far. The
// header ends at its empty line; nothing after it is the proxy's, so the
// answer is read until Complete and not a byte further.
enum class AnswerScan { NeedMore, Complete, NotHttp, TooLarge };
AnswerScan scan_proxy_answer(std::string_view received);

// What the proxy's answer (received until scan_proxy_answer was no longer
// NeedMore) means: success for a 2xx status, otherwise the error naming the
// proxy and its answer.
Status tunnel_answer(const ProxyServer& proxy, std::string_view received);

// The error when reading the answer failed with `ec` after `received`.
std::string tunnel_broken(const ProxyServer& proxy, const boost::system::error_code& ec, std::string_view received);

}  // namespace vemra::net
