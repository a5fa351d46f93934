// Crash dump names and the keep / report decision.
#include "core/crash_dumps.hpp"

#include <algorithm>

namespace vemra::crash_dumps {
namespace {

// Builds, recognises and orders crash dump names, and decides from names alone which dumps to
// delete and which to report. format_name and is_dump_name must agree on one fixed layout, and
// stamp_of and pid_of cut names by its offsets, so they may only be given names is_dump_name
// accepted. plan relies on sort_dumps to put the dumps first, oldest to newest, and then works
// with index ranges; parse_reported and reported_text carry its list of reported names between
// starts.
constexpr std::string_view PREFIX = "crash-";
constexpr std::string_view SUFFIX = ".dmp";
// YYYYMMDDTHHMMSSZ
constexpr std::size_t STAMP_LENGTH = 16;
// A 64-bit process id has at most 20 digits.
constexpr std::size_t MAX_PID_DIGITS = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::string_view stamp_of(std::string_view name) { return name.substr(PREFIX.size(), STAMP_LENGTH); }

// The process id's digits without leading zeros.
std::string_view pid_of(std::string_view name) {
  // The 1 is the dash between stamp and process id. On a name shorter than this offset substr
  // would throw.
  std::string_view pid = name.substr(PREFIX.size() + STAMP_LENGTH + 1);
  pid.remove_suffix(SUFFIX.size());
  while (pid.size() > 1 && pid.front() == '0') pid.remove_prefix(1);
  return pid;
}

// Both names are dumps. The stamps are fixed-width, so text order is time
// order; a shorter process id is a smaller number.
bool older(std::string_view a, std::string_view b) {
  if (const int c = stamp_of(a).compare(stamp_of(b)); c != 0) return c < 0;
  const std::string_view pa = pid_of(a);
  const std::string_view pb = pid_of(b);
  // Length decides before text does: 9 comes before 10, though as text "10" sorts first.
  if (pa.size() != pb.size()) return pa.size() < pb.size();
  return pa < pb;
}

// Fills from the right, padding with zeros: 7 at width 2 gives `07`. Digits beyond `width` are
// dropped, so the name's layout holds. Returns the position after the field.
char* put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::size_t format_name(const UtcTime& when, unsigned long pid, std::span<char, NAME_CAPACITY> out) {
  char* p = std::copy(PREFIX.begin(), PREFIX.end(), out.data());
  p = put_digits(p, when.year, 4);
  p = put_digits(p, when.month, 2);
  p = put_digits(p, when.day, 2);
  *p++ = 'T';
  p = put_digits(p, when.hour, 2);
  p = put_digits(p, when.minute, 2);
  p = put_digits(p, when.second, 2);
  *p++ = 'Z';
  *p++ = '-';
  char digits[MAX_PID_DIGITS];
  std::size_t n = 0;
  // Digits come out lowest first, so 123 is stored as 3, 2, 1 and copied back in reverse. The do
  // loop gives process id 0 its one digit.
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0 && n < MAX_PID_DIGITS);
  while (n > 0) *p++ = digits[--n];
  p = std::copy(SUFFIX.begin(), SUFFIX.end(), p);
  *p = '\0';
  return static_cast<std::size_t>(p - out.data());
}

bool is_dump_name(std::string_view name) {
  const std::size_t fixed = PREFIX.size() + STAMP_LENGTH + 1 + SUFFIX.size();
  // The fixed parts take 6 + 16 + 1 + 4 = 27 characters, so a name has 28 to 47, with at least one
  // process id digit. This check comes first because the indexing below depends on it.
  if (name.size() <= fixed || name.size() > fixed + MAX_PID_DIGITS) return false;
  if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return false;
  const std::string_view stamp = stamp_of(name);
  if (!all_digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !all_digits(stamp.substr(9, 6)) || stamp[15] != 'Z') {
    return false;
  }
  if (name[PREFIX.size() + STAMP_LENGTH] != '-') return false;
  std::string_view pid = name.substr(fixed - SUFFIX.size());
  pid.remove_suffix(SUFFIX.size());
  return all_digits(pid);
}

std::size_t sort_dumps(std::span<std::string_view> names) {
  // std::partition and std::sort work in place; their stable forms may
  // allocate a buffer.
  const auto end = std::partition(names.begin(), names.end(), is_dump_name);
  // Sorting stops at `end` because `older` may only see dump names; the names after it stay in no
  // particular order.
  std::sort(names.begin(), end, older);
  return static_cast<std::size_t>(end - names.begin());
}

Plan plan(std::vector<std::string> names, const std::vector<std::string>& reported, std::size_t keep) {
  // The views point into `names`, which lives until the return; what goes into the result is
  // copied.
  std::vector<std::string_view> views(names.begin(), names.end());
  const std::size_t dumps = sort_dumps(views);
  // The comparison keeps the unsigned subtraction from wrapping. With 7 dumps and 5 to keep,
  // indexes 0 and 1 are removed and 2 to 6 stay.
  const std::size_t first_kept = dumps > keep ? dumps - keep : 0;
  Plan result;
  for (std::size_t i = 0; i < first_kept; ++i) result.remove.emplace_back(views[i]);
  // Walks from the newest kept dump backwards; `i` is one past the index, so the loop can end at 0
  // without going below it.
  for (std::size_t i = dumps; i > first_kept; --i) {
    const std::string_view name = views[i - 1];
    if (std::find(reported.begin(), reported.end(), name) == reported.end()) {
      result.report = std::string{name};
      break;
    }
  }
  if (result.report) result.reported.assign(views.begin() + static_cast<std::ptrdiff_t>(first_kept), views.begin() + static_cast<std::ptrdiff_t>(dumps));
  return result;
}

std::vector<std::string> parse_reported(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed still counts: the text then becomes empty and the loop ends
    // after it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

std::string reported_text(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += name;
    text += '\n';
  }
  return text;
}

}  // namespace vemra::crash_dumps
