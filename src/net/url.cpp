/*
 * Cuts a URL from left to right and returns an Error at the first part that breaks a rule.
 * Authority and tail stay views into the caller's text and are copied into the Url once the checks
 * have passed. split_authority separates host from port; judging them is done here.
 */
#include "net/url.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vemra::net {

Result<Url> parse_url(std::string_view url, std::string_view plain_scheme, std::string_view tls_scheme) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error{"URL error: relative URL without a base"};
  const std::string scheme = ascii_lowercase(url.substr(0, sep));
  Url out;
  // Only the URL's own scheme was lowercased, so callers must pass both scheme names in lowercase.
  if (scheme == tls_scheme) {
    out.tls = true;
  } else if (scheme != plain_scheme) {
    return Error{"URL error: URL scheme not supported"};
  }
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view tail = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // A fragment is not part of the request.
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    return Error{"URL error: credentials in the URL are not supported"};
  }
  const SplitAuthority split = split_authority(authority);
  if (split.fault) {
    return Error{*split.fault == AuthorityFault::UnclosedBracket ? "URL error: invalid IPv6 address"
                                                                 : "URL error: invalid port number"};
  }
  const std::string_view host = split.parts.host;
  const std::string_view port = split.parts.port;
  if (host.empty()) return Error{"URL error: no host name in the URL"};
  for (char c : host) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as blanks.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == '%' || c == '<' || c == '>') {
      return Error{"URL error: invalid domain character"};
    }
  }
  if (!port.empty()) {
    // The length and digit tests come first so that std::stoul cannot throw; "65536" passes both
    // and fails the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string{port}) > 65535) {
      return Error{"URL error: invalid port number"};
    }
  }
  out.host = std::string{host};
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string{port};
  out.host_header = std::string{authority};
  // A query directly after the host gets a leading slash: "?q=1" becomes "/?q=1".
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string{tail} : std::string{tail};
  return out;
}

}  // namespace vemra::net
