// Filling in the rows of the failure texts.
#include "tally/tally_errors.hpp"

namespace vemra::tally {

std::string_view failure_template(Failure failure) {
  for (const auto& row : FAILURE_TEXTS) {
    if (row.failure == failure) return row.text;
  }
  // With this fallback a failure without a row still shows its first detail.
  return "{}";
}

std::string failure_text(Failure failure, std::initializer_list<std::string_view> details) {
  const std::string_view text = failure_template(failure);
  std::string out;
  std::size_t from = 0;
  const auto* detail = details.begin();
  for (;;) {
    const std::size_t hole = text.find("{}", from);
    if (hole == std::string_view::npos || detail == details.end()) break;
    out.append(text.substr(from, hole - from));
    out.append(*detail++);
    // The search goes on in the template, never in the inserted detail, so a "{}" inside a detail
    // stays literal. ErrorStatus with "u" and "500" gives "u: status code 500".
    from = hole + 2;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace vemra::tally
