// Addresses of outgoing connections: the one splitter of a URL into what a
// connection needs (ws, wss, http and https URLs alike), and its split of
// the host[:port] part, which the proxy settings use too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemra::net {

// A URL taken apart for connecting.
struct Url {
  bool tls = false;
  std::string host;         // without brackets for IPv6 literals
  std::string port;         // explicit, or 80 / 443
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query, "/" when empty
  friend bool operator==(const Url&, const Url&) = default;
};

// `url` with the scheme `plain_scheme` or `tls_scheme` (either letter
// case): no credentials, a host of no blanks, slashes, '%' or angle
// brackets, a decimal port up to 65535. The fragment is dropped. The error
// texts start "URL error: ".
Result<Url> parse_url(std::string_view url, std::string_view plain_scheme, std::string_view tls_scheme);

// Splits the host[:port] part of a URL: a bracketed IPv6 address or a name
// (or IPv4 address) followed by an optional ':' and port. Only the split is
// shared; each caller judges the host and port and words its own errors.

struct HostAndPort {
  std::string_view host;  // without the brackets of an IPv6 address
  std::string_view port;  // empty when absent, or when ':' had nothing after it
  bool bracketed = false;
  bool port_separator = false;  // a ':' introduced the port
};

enum class AuthorityFault {
  UnclosedBracket,  // "[" without "]"
  AfterBracket,     // "]" followed by something other than ':'
};

struct SplitAuthority {
  HostAndPort parts;  // as far as it was read: an IPv6 host is there even after AfterBracket
  std::optional<AuthorityFault> fault;
};

// A name's port starts after its last ':'.
inline SplitAuthority split_authority(std::string_view authority) {
  HostAndPort out;
  out.host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {{}, AuthorityFault::UnclosedBracket};
    out.bracketed = true;
    out.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {out, AuthorityFault::AfterBracket};
      out.port_separator = true;
      out.port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.port_separator = true;
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  return {out, std::nullopt};
}

}  // namespace vemra::net
