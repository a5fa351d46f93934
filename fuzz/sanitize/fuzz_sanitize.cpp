// Checks repair_utf8 and sanitize_xml (copying and in place, with and without
// AVX2) against plain character-by-character implementations of the same
// rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "tally/sanitize.hpp"

namespace {

// True when `b` (two or three bytes) is the start of a longer well-formed
// single-character sequence. Only the second byte of a sequence has a range
// narrower than 80..BF, and `b` already holds it, so padding with 0x80 shows
// whether some completion exists.
bool valid_prefix(std::string_view b) {
  // Without this test "A\xC3" would pass: padded to 41 C3 80 it is valid, but as two characters,
  // not as one unfinished sequence.
  if (static_cast<unsigned char>(b[0]) < 0xC0) return false;
  for (std::size_t total = b.size() + 1; total <= 4; ++total) {
    std::string s(b);
    s.resize(total, '\x80');
    if (vemra::is_valid_utf8(s)) return true;
  }
  return false;
}

// Copies whole characters and puts one U+FFFD in place of each longest unfinished sequence, or of
// a single byte that starts none. E2 82 41 becomes EF BF BD 41, while C0 80 becomes two
// replacements.
std::string reference_repair(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t whole = 0;
    for (std::size_t len = 1; len <= 4 && i + len <= in.size(); ++len) {
      const std::string_view s = in.substr(i, len);
      // A single character: valid, and no shorter prefix is valid on its own.
      if (vemra::is_valid_utf8(s) && (len == 1 || static_cast<unsigned char>(s[0]) >= 0xC0)) {
        whole = len;
        break;
      }
    }
    if (whole != 0) {
      out.append(in.substr(i, whole));
      i += whole;
      continue;
    }
    std::size_t part = 1;
    // The longer prefix is tried first, so F0 9F 98 before an "A" costs one replacement; trying
    // two bytes first would leave 98 to be replaced again.
    for (std::size_t k = 3; k >= 2; --k) {
      if (i + k <= in.size() && valid_prefix(in.substr(i, k))) {
        part = k;
        break;
      }
    }
    out.append("\xEF\xBF\xBD");
    i += part;
  }
  return out;
}

// One element per character, so that the reference sanitizer can look ahead by index without
// regard to byte lengths.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t len = vemra::detail::decode_at(s, i, c);
    if (len == 0) std::abort();  // the input was repaired first
    out.push_back(c);
    i += len;
  }
  return out;
}

// Appends the shortest UTF-8 form, six bits to each continuation byte: U+20AC becomes E2 82 AC.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The characters XML 1.0 permits, which leaves out surrogates, U+FFFE and U+FFFF. The parameter is
// 64 bits wide so that a parsed reference value arrives without being cut down.
bool allowed(std::uint64_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A letter is refused in base 10 because its value is not below the base: "a" is 10, so it gives
// -1 there and 10 in base 16.
int digit_value(char32_t c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') v = static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') v = static_cast<int>(c - 'A' + 10);
  return v < base ? v : -1;
}

// Drops characters that are not allowed and checks each numeric reference by the character it
// names: "a&#0;b" becomes "ab", while "&#65;" stays a reference and is not decoded.
std::string reference_sanitize(std::string_view text) {
  const std::vector<char32_t> in = decode(text);
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const char32_t c = in[i];
    if (!allowed(c)) {
      ++i;
      continue;
    }
    // An ampersand not followed by "#" is copied as it stands, so "&amp;" and a lone "&" pass
    // through.
    if (c != U'&' || i + 1 >= in.size() || in[i + 1] != U'#') {
      encode(c, out);
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    while (j < in.size() && in[j] != U';') ++j;
    // A reference with no semicolon ends the output: everything from its ampersand on is dropped,
    // so "a&#65b" gives "a".
    if (j >= in.size()) break;
    const std::vector<char32_t> body(in.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                     in.begin() + static_cast<std::ptrdiff_t>(j));
    const bool hex = !body.empty() && (body[0] == U'x' || body[0] == U'X');
    const std::vector<char32_t> digits(body.begin() + (hex ? 1 : 0), body.end());
    std::size_t k = 0;
    if (k < digits.size() && digits[k] == U'+') ++k;
    // "&#;", "&#x;" and "&#+;" have no digits left here and are dropped.
    bool ok = k < digits.size();
    std::uint64_t value = 0;
    for (; ok && k < digits.size(); ++k) {
      const int d = digit_value(digits[k], hex ? 16 : 10);
      if (d < 0) ok = false;
      else value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
      // Leaving the loop past 32 bits means value is at most 0xFFFFFFFF before each
      // multiplication, so the 64-bit arithmetic can't wrap into an allowed character.
      if (value > 0xFFFFFFFFULL) ok = false;
    }
    if (ok && allowed(value)) {
      // The digits go out as written, with any plus and leading zeros, but the marker is always a
      // small x: "&#X0041;" becomes "&#x0041;".
      out += hex ? "&#x" : "&#";
      for (const char32_t d : digits) encode(d, out);
      out += ";";
    }
    // Continues after the semicolon whether the reference was kept or dropped.
    i = j + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Repair has to come first, since decode aborts on ill-formed text.
  const std::string repaired = vemra::tally::repair_utf8(raw);
  if (!vemra::is_valid_utf8(repaired)) std::abort();
  if (repaired != reference_repair(raw)) std::abort();
  if (vemra::is_valid_utf8(raw) && repaired != raw) std::abort();

  const std::string cleaned = vemra::tally::sanitize_xml(repaired);
  if (cleaned != reference_sanitize(repaired)) std::abort();
  // Sanitizing only removes text or keeps its length, so the result can't be longer than its
  // input.
  if (cleaned.size() > repaired.size()) std::abort();
  if (vemra::tally::detail::sanitize_xml_baseline(repaired) != cleaned) std::abort();
  // Each in-place form gets its own copy, because it overwrites its argument.
  std::string in_place = repaired;
  vemra::tally::sanitize_xml_in_place(in_place);
  if (in_place != cleaned) std::abort();
  std::string in_place_baseline = repaired;
  vemra::tally::detail::sanitize_xml_in_place_baseline(in_place_baseline);
  if (in_place_baseline != cleaned) std::abort();

  // Ill-formed input is outside the contract but must still be handled
  // safely, and the same way by every form.
  const std::string raw_cleaned = vemra::tally::sanitize_xml(raw);
  // The forms are compared only with each other here; the reference can't judge unrepaired input.
  std::string raw_in_place(raw);
  vemra::tally::sanitize_xml_in_place(raw_in_place);
  if (raw_in_place != raw_cleaned) std::abort();
  return 0;
}
