// Splits the host[:port] part of a URL: a bracketed IPv6 address or a name
// (or IPv4 address) followed by an optional ':' and port. Only the split is
// shared; each caller judges the host and port and words its own errors.
#pragma once

#include <optional>
#include <string_view>

namespace vemra::cloud {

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

}  // namespace vemra::cloud
