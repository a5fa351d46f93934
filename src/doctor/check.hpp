// The doctor's vocabulary: one check's outcome, its one-line and JSON forms,
// the exit status, the command line, and the support report with secrets
// taken out. Plain functions over values; the checks themselves live beside.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/program_info.hpp"

namespace vemra::doctor {

enum class Outcome { Pass, Fail, Skip };

struct Check {
  std::string name;
  Outcome outcome = Outcome::Skip;
  std::string detail;
  std::chrono::milliseconds millis{0};
};

// "PASS", "FAIL", "SKIP".
std::string_view outcome_word(Outcome outcome);

// "PASS tally: ..." (one line: line breaks in the detail become spaces).
std::string format_line(const Check& check);

// {"ok": bool, "version": "0.2.0", "checks": [{"name", "status", "detail", "millis"}]}
std::string format_json(const std::vector<Check>& checks);

// 0 when nothing failed, 1 when a check failed.
int exit_status(const std::vector<Check>& checks);

// Exit status for a command line that cannot be understood.
inline constexpr int EXIT_USAGE = 2;

struct Options {
  bool json = false;
  std::optional<std::filesystem::path> report;
  std::optional<std::filesystem::path> save_tally_answer;
  bool trust_agent_certificate = false;
  bool help = false;
};

// --json, --report FILE, --save-tally-answer FILE (each also as
// --option=FILE), --trust-agent-certificate, --help. Anything else is an error whose text says what
// was wrong.
Result<Options> parse_arguments(const std::vector<std::string>& args);

std::string usage_text();

// `text` with every occurrence of each non-empty secret replaced by
// "[removed]", longest secrets first so that one inside another goes whole.
std::string remove_secrets(std::string_view text, std::vector<std::string> secrets);

// The last `n` lines of `text` (a final line without a line feed counts).
std::string last_lines(std::string_view text, std::size_t n);

// How many log lines a report carries.
inline constexpr std::size_t REPORT_LOG_LINES = 200;

// When a report was written, as its header gives it: the local date and
// time with its offset from UTC, then UTC, one line each.
std::string report_time_lines(std::chrono::system_clock::time_point now, std::chrono::minutes utc_offset);

// The report for a support request: the title, `time_lines`, the check
// lines, then the log's tail under a heading. Secrets are the caller's to
// remove.
std::string report_text(const std::vector<Check>& checks, std::string_view time_lines, std::string_view log_heading,
                        std::string_view log_tail);

// The report as its file holds it: for Windows UTF-8 with a byte-order mark
// and CRLF line ends, which every Notepad shows right; elsewhere as it is.
std::string report_file_text(std::string_view text, platform::System system);

}  // namespace vemra::doctor
