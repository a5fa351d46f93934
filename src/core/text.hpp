// Small text helpers shared by every layer: UTF-8 validation, trimming, and
// the ASCII-only case and digit rules of protocols (never the locale's).
// Header-only so the lowest layers can use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vemra {

// Length of the well-formed UTF-8 sequence at p[0..n) (n >= 1), or the
// negated length of its maximal ill-formed subpart: the longest prefix that
// could still have begun a well-formed sequence, at least one byte. Overlongs,
// surrogates and values above U+10FFFF are ill-formed.
inline int utf8_sequence(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(k) >= n) return -k;
    const unsigned char b = p[k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return len;
}

// True when `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int r = utf8_sequence(p + i, n - i);
    if (r < 0) return false;
    i += static_cast<std::size_t>(r);
  }
  return true;
}

namespace detail {

inline bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed sequence starting at `i`; returns 0 length on
// anything ill-formed, which is then never treated as white space.
inline std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const int r = utf8_sequence(p, s.size() - i);
  if (r < 0) return 0;
  const auto len = static_cast<std::size_t>(r);
  char32_t v = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (p[k] & 0x3F);
  out = v;
  return len;
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
inline std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c = 0;
    if (decode_at(s, end - len, c) == len) return is_unicode_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace detail

// Removes characters with the Unicode White_Space property from both ends.
inline std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    const std::size_t len = detail::decode_at(s, begin, c);
    if (len == 0 || !detail::is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = detail::space_before(s, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

// ASCII upper-case letters to lower case; every other byte, UTF-8 included,
// stays as it is. Unlike std::tolower it does not depend on the locale.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view s) {
  std::string out{s};
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// ASCII case-insensitive equality, as HTTP compares header names and tokens.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every byte is visible ASCII (0x21-0x7E), a space or a tab: what
// an HTTP field value or a token may hold.
inline bool visible_ascii_or_tab(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// Removes spaces and tabs, and nothing else, from both ends.
inline std::string_view trim_spaces_and_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Removes ASCII white space (space, tab, CR, LF, form feed, vertical tab)
// from both ends.
inline std::string_view trim_ascii_whitespace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

}  // namespace vemra
