// Removes from Tally's answers the raw characters and numeric character
// references that XML 1.0 does not allow.
#pragma once

#include <string>
#include <string_view>

namespace vemra::tally {

// `text` must be valid UTF-8 (post_xml repairs it first).
std::string sanitize_xml(std::string_view text);

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace vemra::tally
