// Runs the company-list scanner over arbitrary answers and checks what it
// returns: names never empty, every field trimmed and taken from a block of
// the answer, never more companies than blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "tally/discovery.hpp"
#include "tally/sanitize.hpp"

namespace {

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

void check_field(std::string_view answer, const std::string& field) {
  if (vemra::trim_unicode(field) != field) std::abort();
  if (!field.empty() && answer.find(field) == std::string_view::npos) std::abort();
}

void check(std::string_view answer) {
  const auto companies = vemra::tally::parse_companies(answer);
  if (companies.size() > count(answer, "</COMPANY>")) std::abort();
  for (const auto& c : companies) {
    if (c.name.empty()) std::abort();
    check_field(answer, c.name);
    check_field(answer, c.guid);
    check_field(answer, c.book_from);
    check_field(answer, c.book_to);
  }

  // extract_tag returns a view inside the block, between the tags.
  for (const std::string_view tag : {"NAME", "GUID", "X"}) {
    const auto field = vemra::tally::extract_tag(answer, tag);
    if (!field) continue;
    if (field->data() < answer.data() || field->data() + field->size() > answer.data() + answer.size()) std::abort();
    const std::string open = "<" + std::string(tag) + ">";
    const std::size_t at = answer.find(open);
    if (at == std::string_view::npos) std::abort();
    if (field->data() < answer.data() + at + open.size()) std::abort();
    if (answer.find("</" + std::string(tag) + ">", at + open.size()) == std::string_view::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(raw);
  // What the scanner really sees: an answer already repaired and cleaned.
  const std::string cleaned = vemra::tally::sanitize_xml(vemra::tally::repair_utf8(raw));
  check(cleaned);
  return 0;
}
