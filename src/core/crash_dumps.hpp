// Crash dumps in the data directory's crashes folder: their names, which of
// them to keep, and which one the next start names in the log. Decisions
// only; the files are read and written by the platform layer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemra::crash_dumps {

// The folder in the data directory that holds the dumps.
inline constexpr const char* FOLDER = "crashes";
// In that folder: the names of the dumps already named in the log, one a line.
inline constexpr const char* REPORTED_FILE = "reported.txt";
// Dumps kept; older ones are removed after a dump is written and at start.
inline constexpr std::size_t KEEP = 5;

// A moment in UTC, as the system's clock gives it.
struct UtcTime {
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Room for the longest name format_name gives, with a terminating zero.
inline constexpr std::size_t NAME_CAPACITY = 48;

// Writes crash-YYYYMMDDTHHMMSSZ-<pid>.dmp into `out`, zero-terminated, and
// returns its length. The newest of a day's dumps sorts last by name. Uses
// no heap: it runs in a crashed process.
std::size_t format_name(const UtcTime& when, unsigned long pid, std::span<char, NAME_CAPACITY> out);

// True for a name format_name could have written.
bool is_dump_name(std::string_view name);

// Orders the names in place: the dumps first, oldest to newest (by time,
// then process id), then every other name. Returns how many dumps there
// are. Uses no heap, for the same reason as format_name.
std::size_t sort_dumps(std::span<std::string_view> names);

// What to do with the files of the crashes folder at start.
struct Plan {
  // The oldest dumps beyond the `keep` newest.
  std::vector<std::string> remove;
  // The newest kept dump that no earlier start has named, if any.
  std::optional<std::string> report;
  // When `report` is set: the new content of the reported list (every kept
  // dump), so that none of them is named again.
  std::vector<std::string> reported;
};

// `names`: the folder's file names (others than dumps are ignored);
// `reported`: the dumps already named.
Plan plan(std::vector<std::string> names, const std::vector<std::string>& reported, std::size_t keep = KEEP);

// The reported list's file content and back: one name a line; blank lines
// and a Windows line end are allowed on reading.
std::vector<std::string> parse_reported(std::string_view text);
std::string reported_text(const std::vector<std::string>& names);

}  // namespace vemra::crash_dumps
