// Semantic-version parsing and precedence.
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace vemra::update {
namespace {

// Turns version text into a Version and ranks two of them. Parsing works from the back: the build
// part is cut off at the first '+', then the pre-release at the first '-', and what is left must
// be three numbers. The first bad piece ends the parse with nothing. compare leans on what the
// parser has checked, above all that numeric identifiers carry no leading zeros.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty text, "01" and a value past 64 bits such as 18446744073709551616 all give nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept ("1..2" gives "1", "", "2"), so the callers' checks can refuse them. The
// parts point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_digits(a);
  const bool bn = is_digits(b);
  if (an && bn) {
    // Without leading zeros, a longer number is the larger one; this also
    // orders numbers too long for 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, character order is numeric order.
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  v.text = std::string{text};
  std::string_view rest = text;
  // Cut before looking for '-', since build metadata may hold one: "1.0.0+a-b" has no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(id)) return std::nullopt;
    }
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      // Numeric identifiers stay text, so their size has no limit here.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With true above false, the side without identifiers wins; two releases are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above any of its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers match, so the longer list wins: "alpha" is below "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vemra::update
