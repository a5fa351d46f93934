// The HTTP proxy: settings, choice and the CONNECT exchange.
#include "net/proxy.hpp"

#include "net/url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace vemra::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The non-empty pieces of `list` between any of `separators`.
std::vector<std::string_view> split(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The bound is inclusive: after a trailing separator `pos` equals list.size(), where substr is
  // still valid and gives an empty piece that is dropped.
  while (pos <= list.size()) {
    const auto end = list.find_first_of(separators, pos);
    const auto piece = trim_ascii_whitespace(list.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Strict decoding for the user name and password of a proxy URL: "%41" gives "A", while a %
// without two hex digits makes the whole text fail, so that parse_proxy_url can report it.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the %. In "a%4", i is 1 and 1 + 2 reaches the size 3, so decoding
    // stops before s[i + 2] is read past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit_value(s[i + 1]);
    const int lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The error-code overload of make_address turns text that is not an address into nullopt instead
// of an exception; callers use that to tell names from addresses. No name is resolved.
std::optional<asio::ip::address> ip_literal(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string{text}, ec);
  if (ec) return std::nullopt;
  return addr;
}

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A cloud or proxy host as compared with exemption lists: lower case, no
// brackets, no trailing dot.
std::string normal_host(std::string_view host) {
  // The brackets go so that ip_literal can read an IPv6 host: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lowercase(host);
}

// Expects a host that went through normal_host: the comparison with "localhost" heeds letter case,
// and a bracketed address would not parse.
bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  const auto ip = ip_literal(host);
  return ip && ip->is_loopback();
}

// Whether `ip` lies in the CIDR range `range` ("10.0.0.0/8", "fd00::/8").
bool in_cidr(const asio::ip::address& ip, std::string_view range) {
  // The range must contain a '/', which no_proxy_matches checks first. Without one, slash + 1
  // would wrap to 0 and the whole text would be read as the bit count.
  const auto slash = range.find('/');
  const auto net_addr = ip_literal(range.substr(0, slash));
  // Both addresses must be of one family, which also gives the byte arrays compared below the same
  // length.
  if (!net_addr || net_addr->is_v4() != ip.is_v4()) return false;
  const auto bits_text = range.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The whole text after the '/' must be a number: "8x" leaves `end` short of the end of the text,
  // and the entry then matches nothing.
  if (ec != std::errc{} || end != bits_text.data() + bits_text.size() || bits_text.empty()) return false;
  auto bytes_of = [](const asio::ip::address& a) {
    std::vector<unsigned char> out;
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      const auto b = a.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  const auto a = bytes_of(ip);
  const auto b = bytes_of(*net_addr);
  // A prefix longer than the address, such as /33 for IPv4, matches nothing. A /0 skips the loop
  // and matches all addresses of its family.
  if (bits > a.size() * 8) return false;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// '*' matches any run of characters, including none; letter case is ignored.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Backtracking without recursion: `star` is the last '*' seen and `resume` the text position up
  // to which it has matched. For "*.corp" and "a.b.corp" the star first takes nothing, then "a";
  // ".c" fails against ".b", so it grows to "a.b" and the rest fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The '*' case is tested before the literal one; otherwise a '*' in the text would use up
      // the pattern's star as an ordinary character.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern restarts just behind
      // it. Earlier stars need no second try, since the last one can absorb whatever they could.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so what is left of the pattern may have been stars and nothing else.
  return p == pattern.size();
}

// Printable ASCII from a peer's text, for a log line.
std::string printable(std::string_view text, std::size_t limit = 120) {
  std::string out;
  // Control characters, line breaks among them, become '?', so a peer's text cannot start a new
  // log line. Bytes above 0x7f fail the test whether char is signed or not.
  for (char c : text.substr(0, limit)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (text.size() > limit) out += "...";
  return out;
}

// Shared by tunnel_answer and tunnel_broken, so that an answer cut short reads the same whichever
// of them reports it.
std::string closed_mid_answer(const std::string& who) {
  return fmt::format("proxy {} closed the connection in the middle of its answer to the tunnel request", who);
}

// %XX decoded where two hex digits follow; any other % is kept as it is.
std::string lenient_percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // `hi` stays -1 unless two more characters exist, and `lo` is looked up only after a valid
    // `hi`, so neither index passes the end.
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_digit_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit_value(s[i + 2]) : -1;
    if (lo < 0) {
      // Only the % itself is copied here; the characters after it take their own turns, so "100%"
      // and "%zz" come out unchanged.
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The form of a proxy value its credentials are looked for in: as written,
// or decoded when only the decoded text has an '@' (a URL pasted
// percent-encoded as a whole).
std::string credential_form(std::string_view value) {
  // For example "alice%3Apw%40proxy%3A8080" has no '@' as written and is returned as
  // "alice:pw@proxy:8080". Spans must be taken from the returned text, because its offsets differ
  // from those of `value`.
  if (value.find('@') == std::string_view::npos) {
    std::string decoded = lenient_percent_decode(value);
    if (decoded.find('@') != std::string::npos) return decoded;
  }
  return std::string{value};
}

// A stretch of the text given to credential_spans. The offsets hold for that text alone, not for
// the value it may have been decoded from.
struct Span {
  std::size_t from = 0;
  std::size_t size = 0;
  bool userinfo = false;  // user[:password] before an '@'
};

// Characters that would make a scheme word part of a longer word, so that "mybasic x" is not taken
// for the scheme "basic".
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Where credentials stand in `text`, in order of their start; they may overlap.
std::vector<Span> credential_spans(std::string_view text) {
  std::vector<Span> out;
  // Everything up to the last '@' may be user name and password: a password
  // with an unencoded '@', '/' or '#' still goes whole.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const auto scheme = text.find("://");
    // Quotation marks around a value as written in a file stay.
    const std::size_t from = scheme != std::string_view::npos && scheme + 3 <= at
                                 ? scheme + 3
                                 : std::min(text.find_first_not_of(" \t\"'"), at);
    if (at > from) out.push_back(Span{from, at - from, true});
  }
  // An authorization value, to the end of its line: after a scheme word
  // followed by a space, or after "Authorization:" (Proxy-Authorization too).
  const std::string lower = ascii_lowercase(text);
  auto rest_of_line = [&](std::size_t from) {
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    // When no line break follows, find_first_of gives npos and std::min turns it into the end of
    // the text.
    const auto end = std::min(text.find_first_of("\r\n", from), text.size());
    if (end > from) out.push_back(Span{from, end - from, false});
  };
  for (const std::string_view word : {"basic", "bearer", "digest", "ntlm", "negotiate"}) {
    // Positions found in the lower-case copy are used as offsets into `text`, so the lowering must
    // keep the length unchanged.
    for (auto pos = lower.find(word); pos != std::string::npos; pos = lower.find(word, pos + 1)) {
      const std::size_t end = pos + word.size();
      // The word must not continue a longer one and must be followed by a blank. A host such as
      // "basic.example" is therefore left alone.
      if ((pos > 0 && word_char(lower[pos - 1])) || end >= lower.size() || (lower[end] != ' ' && lower[end] != '\t')) {
        continue;
      }
      rest_of_line(end);
    }
  }
  constexpr std::string_view header = "authorization";
  for (auto pos = lower.find(header); pos != std::string::npos; pos = lower.find(header, pos + 1)) {
    std::size_t end = pos + header.size();
    while (end < lower.size() && (lower[end] == ' ' || lower[end] == '\t')) ++end;
    // Text before the word is not examined, which is how "Proxy-Authorization" is caught as well.
    // An '=' is accepted beside ':', for values written as a setting.
    if (end < lower.size() && (lower[end] == ':' || lower[end] == '=')) rest_of_line(end + 1);
  }
  // The order by start lets redact_proxy handle overlapping spans in a single pass.
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  return out;
}

}  // namespace

std::string redact_proxy(std::string_view value) {
  const std::string text = credential_form(value);
  const std::vector<Span> spans = credential_spans(text);
  // Without credentials the value is returned as written, not in the decoded form that was
  // searched.
  if (spans.empty()) return std::string{value};
  std::string out;
  std::size_t done = 0;
  for (const Span& s : spans) {
    const std::size_t end = s.from + s.size;
    // `done` is the end of what has been removed. "Authorization: Basic abc" has the spans 15 to
    // 24 ("Basic abc") and 21 to 24 ("abc"); the first becomes "***" and the second is skipped.
    if (end <= done) continue;  // inside one already removed
    // A span that starts inside the removed part but ends beyond it adds no second "***"; it only
    // moves `done` further.
    if (s.from >= done) {
      out.append(text, done, s.from - done);
      out += "***";
    }
    done = end;
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::vector<std::string> proxy_secrets(std::string_view value) {
  const std::string text = credential_form(value);
  std::vector<std::string> out;
  // A value decoded as a whole holds every credential in its encoded form.
  if (text != value) out.emplace_back(value);
  // For "alice:p%40ss@proxy" this collects "alice:p%40ss", "p%40ss", "p@ss" and the base64 of
  // "alice:p@ss". Duplicates are possible: a password without escapes is listed twice.
  for (const Span& s : credential_spans(text)) {
    const std::string written = text.substr(s.from, s.size);
    out.push_back(written);
    if (!s.userinfo) continue;
    const auto colon = written.find(':');
    // The first ':' ends the user name, as in parse_proxy_url, so a password may contain ':'
    // itself. The split comes before decoding for the same reason: an encoded %3A must not move
    // it.
    const std::string user = lenient_percent_decode(written.substr(0, colon));
    const std::string password =
        colon == std::string::npos ? std::string{} : lenient_percent_decode(written.substr(colon + 1));
    // A user name beside a password is no secret; alone it may be a token.
    if (colon == std::string::npos) out.push_back(user);
    if (colon != std::string::npos) out.push_back(written.substr(colon + 1));
    out.push_back(password);
    // Without a colon the password is empty and this encodes "user:", which is also what
    // connect_request sends for such a URL.
    out.push_back(basic_credentials(ProxyCredentials{user, password}));
  }
  // An empty password would leave an empty entry, and a search for that would hit at every
  // position of a text.
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

std::string ProxyServer::display() const {
  // A ':' in the host marks an IPv6 literal: parse_proxy_url removes its brackets and lets no
  // other host contain a colon.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Result<ProxyServer> parse_proxy_url(std::string_view text, bool scheme_optional) {
  text = trim_ascii_whitespace(text);
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const auto scheme = text.substr(0, sep);
    if (!ascii_iequals(scheme, "http")) {
      // What stands before "://" can be anything, credentials included. It is redacted before it
      // is shortened, because a cut at 20 characters could drop the '@' by which credentials are
      // recognised.
      return Error{fmt::format("only http:// proxies are supported, not {}://", printable(redact_proxy(scheme), 20))};
    }
    text.remove_prefix(sep + 3);
  } else if (!scheme_optional) {
    return Error{"a proxy must be written http://[user:password@]host:port"};
  }
  // The authority ends at the first of these characters, before any '@' is looked for. A password
  // with an unencoded '/', '?' or '#' therefore ends in the error below, whose text repeats none
  // of the input.
  const auto path_at = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, path_at);
  if (path_at != std::string_view::npos && text.substr(path_at) != "/") {
    return Error{"nothing may follow host:port but a single /"};
  }
  ProxyServer out;
  // The last '@' divides, so an unencoded '@' in the password stays part of it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto password = percent_decode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
    if (!user || !password) return Error{"the user name or password holds a % not followed by two hex digits"};
    // Reached by a user name with %3A in it. Basic credentials are "user:password" split at the
    // first ':', so the proxy would take a different user name from them.
    if (user->find(':') != std::string::npos) return Error{"the user name must not contain ':'"};
    out.credentials = ProxyCredentials{std::move(*user), std::move(*password)};
  }
  if (authority.empty() || authority.front() != '[') {
    // This comes before the split: in "fe80::1:8080" nothing tells whether the last colon starts a
    // port.
    if (std::count(authority.begin(), authority.end(), ':') > 1) {
      return Error{"an IPv6 address must be written in brackets"};
    }
  }
  const SplitAuthority split = split_authority(authority);
  if (split.fault == AuthorityFault::UnclosedBracket) return Error{"an IPv6 address must end with ]"};
  const std::string_view host = split.parts.host;
  const std::string_view port = split.parts.port;
  // The address is checked before the text behind its bracket, so when both are wrong the error
  // names the address.
  if (split.parts.bracketed) {
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string{host}, ec);
    if (ec) return Error{fmt::format("[{}] is not an IPv6 address", printable(host, 60))};
  }
  if (split.fault == AuthorityFault::AfterBracket) return Error{"a port must follow the IPv6 address after ':'"};
  // "proxy:" is refused, while "proxy" without the colon gets port 80.
  if (split.parts.port_separator && port.empty()) return Error{"the port is empty"};
  // std::all_of is true for an empty host, which is left to the check after this one.
  if (!split.parts.bracketed && !std::all_of(host.begin(), host.end(), host_name_char)) {
    // A URL pasted percent-encoded as a whole has no '@' and arrives here as the host, failing on
    // its '%'. redact_proxy decodes such text and hides the credentials, again before the cut.
    return Error{fmt::format("\"{}\" is not a host name", printable(redact_proxy(host), 60))};
  }
  if (host.empty()) return Error{"no proxy host"};
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign or blank and reports overflow, and `end` shows trailing text, so
    // "+80", "80x" and "" are not numbers here. The length limit also turns away zero-padded forms
    // such as "000080".
    if (ec != std::errc{} || end != port.data() + port.size() || port.size() > 5 || value == 0 || value > 65535) {
      return Error{fmt::format("port \"{}\" is not a number from 1 to 65535", printable(port, 20))};
    }
  }
  out.host = std::string{host};
  out.port = port.empty() ? "80" : std::string{port};
  return out;
}

Result<ProxySetting> parse_proxy_setting(std::string_view value) {
  if (value.empty()) return ProxySetting{DirectConnection{}};
  // The comparison is exact: "System" goes on to the URL parser and is refused for its missing
  // scheme.
  if (value == "system") return ProxySetting{SystemProxy{}};
  auto parsed = parse_proxy_url(value, false);
  if (!parsed) {
    // Without "://" the value may have been meant as "system", which parse_proxy_url's own message
    // does not mention, so this text names both forms.
    if (value.find("://") == std::string_view::npos) {
      return Error{"invalid cloud_proxy setting: expected \"system\" or http://[user:password@]host:port"};
    }
    return Error{"invalid cloud_proxy setting: " + parsed.error().message()};
  }
  return ProxySetting{std::move(parsed).value()};
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  // The host is brought into normal form once, and name entries get the same treatment below, so
  // plain comparisons are enough.
  const std::string name = normal_host(host);
  const auto host_ip = ip_literal(name);
  for (std::string_view entry : split(list, ", \t")) {
    if (entry == "*") return true;
    // Ranges are taken before ports are removed, because an IPv6 range such as "fd00::/8" has
    // colons of its own.
    if (entry.find('/') != std::string_view::npos) {
      if (host_ip && in_cidr(*host_ip, entry)) return true;
      continue;
    }
    // Ports are ignored: "[::1]:8080" and "host:8080" name the host alone.
    if (entry.front() == '[') {
      // In "[::1]:8080" the ']' is at 4, so three characters from 1 give "::1".
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon separates a port; an entry with more is an IPv6 address without brackets
      // and stays whole.
      entry = entry.substr(0, entry.find(':'));
    }
    // Addresses are compared by value, so "0:0:0:0:0:0:0:1" exempts "::1" although the texts
    // differ.
    if (const auto entry_ip = ip_literal(entry)) {
      if (host_ip && *host_ip == *entry_ip) return true;
      continue;
    }
    if (host_ip) continue;  // an address is never matched by name
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    const std::string suffix = normal_host(entry);
    // An entry made of dots leaves nothing, which would otherwise equal an empty host.
    if (suffix.empty()) continue;
    if (name == suffix) return true;
    // The suffix must begin at a label: "example.com" matches "api.example.com", where a '.'
    // stands before it at index 3, but not "myexample.com". The size test keeps that index from
    // going below zero.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Patterns must fit the whole host, unlike the suffixes of no_proxy_matches: "example.com" does
// not exempt "api.example.com", but "*.example.com" does. Entries are not stripped of ports.
bool proxy_override_matches(std::string_view list, std::string_view host) {
  const std::string name = normal_host(host);
  // "<-loopback>" may stand anywhere in the list, so both flags are collected over all entries and
  // judged at the end.
  bool loopback_exempt = true;
  bool listed = false;
  for (std::string_view entry : split(list, "; \t")) {
    if (ascii_iequals(entry, "<-loopback>")) {
      loopback_exempt = false;
    } else if (ascii_iequals(entry, "<local>")) {
      // The address test is needed for IPv6: "::1" has no dot but is not a local name.
      if (name.find('.') == std::string::npos && !ip_literal(name)) listed = true;
    } else if (wildcard_match(entry, name)) {
      listed = true;
    }
  }
  // "<-loopback>" lifts just the default exemption. With "<-loopback>;localhost" the host
  // "localhost" still goes direct, because a pattern lists it.
  return listed || (loopback_exempt && is_loopback(name));
}

Result<std::optional<ProxyServer>> proxy_from_environment(const platform::ProxyEnvironment& env, bool tls,
                                                          std::string_view host) {
  // Set and not empty, as curl reads them.
  auto get = [&](const char* name) -> std::optional<std::pair<std::string, std::string_view>> {
    const auto it = env.variables.find(name);
    // A variable of blanks counts as unset too, so the caller moves on to the other spelling of
    // the name.
    if (it == env.variables.end() || trim_ascii_whitespace(it->second).empty()) return std::nullopt;
    // The value is a view into `env`, which must outlive it; the parsed ProxyServer holds its own
    // strings.
    return std::pair<std::string, std::string_view>{name, it->second};
  };
  // HTTP_PROXY in upper case is left out for plain connections: a CGI
  // program's request header "Proxy:" arrives under that name.
  auto proxy = tls ? get("https_proxy") : get("http_proxy");
  if (!proxy && tls) proxy = get("HTTPS_PROXY");
  if (!proxy) return std::optional<ProxyServer>{};
  // The two lists are not merged: NO_PROXY is read only when no_proxy is unset or blank.
  auto exempt = get("no_proxy");
  if (!exempt) exempt = get("NO_PROXY");
  // Exemptions come before parsing, so a malformed proxy value causes no error for a host that
  // does not need the proxy.
  if (exempt && no_proxy_matches(exempt->second, host)) return std::optional<ProxyServer>{};
  auto parsed = parse_proxy_url(proxy->second, true);
  if (!parsed) return Error{fmt::format("invalid proxy in {}: {}", proxy->first, parsed.error().message())};
  return std::optional<ProxyServer>{std::move(parsed).value()};
}

Result<std::optional<ProxyServer>> proxy_from_internet_settings(const platform::InternetSettings& settings, bool tls,
                                                                std::string_view host) {
  if (!settings.proxy_enable) return std::optional<ProxyServer>{};
  std::optional<std::string_view> address;
  const auto entries = split(settings.proxy_server, "; \t");
  // One '=' anywhere makes the whole value a per-protocol list, in which entries without '=' are
  // passed over. From "http=a:80;https=b:81" a TLS connection gets "b:81" and a plain one "a:80".
  const bool per_protocol = settings.proxy_server.find('=') != std::string::npos;
  if (!per_protocol) {
    if (!entries.empty()) address = entries.front();
  } else {
    const std::string_view wanted = tls ? "https" : "http";
    for (const auto entry : entries) {
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos && ascii_iequals(trim_ascii_whitespace(entry.substr(0, eq)), wanted)) {
        address = trim_ascii_whitespace(entry.substr(eq + 1));
        break;
      }
    }
  }
  // A list without an entry for this protocol, or with an empty one, means a direct connection
  // rather than an error.
  if (!address || address->empty()) return std::optional<ProxyServer>{};
  if (proxy_override_matches(settings.proxy_override, host)) return std::optional<ProxyServer>{};
  auto parsed = parse_proxy_url(*address, true);
  if (!parsed) {
    return Error{"invalid proxy in the Windows Internet settings (ProxyServer): " + parsed.error().message()};
  }
  return std::optional<ProxyServer>{std::move(parsed).value()};
}

Result<std::optional<ProxyServer>> proxy_for(std::string_view setting, bool tls, std::string_view host,
                                             const std::function<platform::SystemProxySettings()>& system) {
  auto parsed = parse_proxy_setting(setting);
  if (!parsed) return parsed.error();
  // A proxy written in the setting applies to every host; the exemption lists are consulted for
  // the system's settings alone.
  if (auto* server = std::get_if<ProxyServer>(&parsed.value())) return std::optional<ProxyServer>{std::move(*server)};
  if (std::holds_alternative<DirectConnection>(parsed.value())) return std::optional<ProxyServer>{};
  // This local must live until the calls below return, since they work on views into it. Their
  // results own their strings.
  const platform::SystemProxySettings settings = system();
  if (const auto* env = std::get_if<platform::ProxyEnvironment>(&settings)) {
    return proxy_from_environment(*env, tls, host);
  }
  // std::get throws if the variant holds anything but InternetSettings here, so a further kind of
  // settings needs its own branch above.
  return proxy_from_internet_settings(std::get<platform::InternetSettings>(settings), tls, host);
}

// The user name must be free of ':', which parse_proxy_url ensures; otherwise the boundary to the
// password would shift for the receiver.
std::string basic_credentials(const ProxyCredentials& credentials) {
  return base64_encode(credentials.user + ":" + credentials.password);
}

std::string connect_request(std::string_view host, std::string_view port,
                            const std::optional<ProxyCredentials>& credentials) {
  // The host must come without brackets, as they are added here: "::1" and "443" give "[::1]:443".
  const std::string authority = host.find(':') != std::string_view::npos
                                    ? fmt::format("[{}]:{}", host, port)
                                    : fmt::format("{}:{}", host, port);
  std::string out = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (credentials) {
    out += "Proxy-Authorization: Basic " + basic_credentials(*credentials) + "\r\n";
  }
  out += "\r\n";
  return out;
}

AnswerScan scan_proxy_answer(std::string_view received) {
  constexpr std::string_view version = "HTTP/";
  // Only as many bytes as have arrived are compared. Nothing at all or "HTT" leads to NeedMore,
  // while a first byte other than 'H' gives NotHttp without waiting for more.
  const auto n = std::min(received.size(), version.size());
  if (received.substr(0, n) != version.substr(0, n)) return AnswerScan::NotHttp;
  // A bare LF ends the header too, so that such an answer is refused at once
  // instead of waiting for a CRLF that never comes.
  if (received.find("\r\n\r\n") != std::string_view::npos || received.find("\n\n") != std::string_view::npos) {
    return AnswerScan::Complete;
  }
  // Tested after Complete, so a finished header is Complete whatever its size; the parser's header
  // limit in tunnel_answer deals with its length.
  if (received.size() >= PROXY_ANSWER_LIMIT) return AnswerScan::TooLarge;
  return AnswerScan::NeedMore;
}

Status tunnel_answer(const ProxyServer& proxy, std::string_view received) {
  const std::string who = proxy.display();
  const std::string not_http = fmt::format("proxy {} answered the tunnel request with something that is not HTTP", who);
  switch (scan_proxy_answer(received)) {
    case AnswerScan::NotHttp:
      return Error{ErrorKind::Protocol, not_http};
    case AnswerScan::TooLarge:
      return Error{ErrorKind::Protocol,
                   fmt::format("proxy {} sent an answer header longer than {} bytes", who, PROXY_ANSWER_LIMIT)};
    case AnswerScan::NeedMore:
      // The caller reads until the scan says something other than NeedMore, so finding it here
      // means that the bytes ended early.
      return Error{ErrorKind::ClosedByPeer, closed_mid_answer(who)};
    case AnswerScan::Complete:
      break;
  }
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  parser.header_limit(static_cast<std::uint32_t>(PROXY_ANSWER_LIMIT));
  boost::system::error_code ec;
  parser.put(asio::buffer(received.data(), received.size()), ec);
  // An answer ended by two bare LFs was Complete for the scan but fails in the parser, which wants
  // CRLF. `ec` may be unset when the header is merely unfinished, hence the second wording.
  if (ec || !parser.is_header_done()) {
    return Error{ErrorKind::Protocol, not_http + " (" + (ec ? ec.message() : "incomplete header") + ")"};
  }
  const auto& answer = parser.get();
  const unsigned status = answer.result_int();
  if (status >= 200 && status < 300) return Unit{};
  std::string reason = printable({answer.reason().data(), answer.reason().size()});
  // A proxy may leave the reason phrase out; the standard text for the code fills in, so a bare
  // 502 reads "502 Bad Gateway".
  if (reason.empty()) reason = std::string{http::obsolete_reason(answer.result())};
  const std::string status_line = fmt::format("{} {}", status, reason);
  if (status != 407) return Error{ErrorKind::Refused, fmt::format("proxy {} refused the tunnel: {}", who, status_line)};

  std::string text = proxy.credentials
                         ? fmt::format("proxy {} refused the credentials sent: {}", who, status_line)
                         : fmt::format("proxy {} asks for authentication: {}; no credentials were sent", who,
                                       status_line);
  // The connector answers Basic challenges only; say so when the proxy
  // wants another scheme (NTLM and Negotiate are common in offices).
  std::vector<std::string> schemes;
  bool basic = false;
  // A proxy may send one Proxy-Authenticate field per scheme, so all of them are gone through
  // before Basic is judged missing.
  const auto [first, last] = answer.equal_range(http::field::proxy_authenticate);
  for (auto field = first; field != last; ++field) {
    const std::string_view value = trim_ascii_whitespace({field->value().data(), field->value().size()});
    // The scheme is the first word: `Basic realm="office"` gives "Basic", and a lone "NTLM" is
    // taken whole because find_first_of then returns npos.
    const auto scheme = value.substr(0, value.find_first_of(" ,"));
    if (scheme.empty()) continue;
    basic = basic || ascii_iequals(scheme, "Basic");
    schemes.push_back(printable(scheme, 30));
  }
  if (!schemes.empty() && !basic) {
    text += fmt::format("; it offers {} and the connector supports only Basic", fmt::join(schemes, ", "));
  }
  return Error{ErrorKind::Refused, text};
}

std::string tunnel_broken(const ProxyServer& proxy, const boost::system::error_code& ec, std::string_view received) {
  const std::string who = proxy.display();
  // eof is the peer's orderly close. Other codes, such as a reset, take the text below with the
  // system's message, and `received` tells whether the answer had begun.
  if (ec == asio::error::eof) {
    return received.empty() ? fmt::format("proxy {} closed the connection before answering the tunnel request", who)
                            : closed_mid_answer(who);
  }
  return fmt::format("lost the connection to proxy {} {} its answer to the tunnel request: {}", who,
                     received.empty() ? "before" : "during", ec.message());
}

}  // namespace vemra::net
