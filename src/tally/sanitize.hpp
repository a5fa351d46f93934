// Removes from Tally's answers the raw characters and numeric character
// references that XML 1.0 does not allow.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace vemra::tally {

// `text` must be valid UTF-8 (post_xml repairs it first).
std::string sanitize_xml(std::string_view text);

// The same clean-up on a text the caller owns, without a second buffer: the
// result only ever loses bytes, and a text with nothing to remove is only
// read, never written.
void sanitize_xml_in_place(std::string& text);
std::string sanitize_xml_owned(std::string&& text);

namespace detail {
// The clean-up without the AVX2 scan, so tests and fuzzing cover the path
// that processors without AVX2 take.
std::string sanitize_xml_baseline(std::string_view text);
void sanitize_xml_in_place_baseline(std::string& text);
}  // namespace detail

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view bytes);
std::string repair_utf8_owned(std::string&& bytes);

// The same for a string the caller hands over: well-formed input comes back
// without a copy. (Only an rvalue std::string picks this one.)
template <typename S>
  requires std::same_as<S, std::string>
std::string repair_utf8(S&& bytes) {
  return repair_utf8_owned(std::move(bytes));
}

}  // namespace vemra::tally
