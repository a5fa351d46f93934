// Formatting of check results, the command line and the support report.
#include "doctor/check.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/vendor.hpp"

namespace vemra::doctor {

std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Pass:
      return "PASS";
    case Outcome::Fail:
      return "FAIL";
    case Outcome::Skip:
      break;
  }
  return "SKIP";
}

std::string format_line(const Check& check) {
  std::string detail = check.detail;
  // A carriage return followed by a line feed becomes two spaces, as each is replaced on its own.
  std::replace_if(detail.begin(), detail.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return fmt::format("{} {}: {}", outcome_word(check.outcome), check.name, detail);
}

std::string format_json(const std::vector<Check>& checks) {
  // Made an array at once, so that an empty list gives [] rather than null; the ordered type keeps
  // the keys in the order written here.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Check& c : checks) {
    std::string status{outcome_word(c.outcome)};
    // Adding 32 is right only for A to Z ('P' 80 becomes 'p' 112), which is all that outcome_word
    // returns.
    std::transform(status.begin(), status.end(), status.begin(), [](char ch) { return static_cast<char>(ch + 32); });
    list.push_back({{"name", c.name}, {"status", status}, {"detail", c.detail}, {"millis", c.millis.count()}});
  }
  const nlohmann::ordered_json out{{"ok", exit_status(checks) == 0}, {"version", PRODUCT_VERSION}, {"checks", list}};
  // Details quote what peers sent; bytes that are not UTF-8 are replaced
  // rather than ending the program.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An empty list and skipped checks give 0; "ok" in format_json rests on this too.
int exit_status(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.outcome == Outcome::Fail; }) ? 1
                                                                                                               : 0;
}

Result<Options> parse_arguments(const std::vector<std::string>& args) {
  Options o;
  // "--name FILE" or "--name=FILE", once.
  auto file_option = [&](std::size_t& i, std::string_view name, std::optional<std::filesystem::path>& into) -> Status {
    const std::string& a = args[i];
    std::string file;
    if (a == name) {
      if (i + 1 >= args.size()) return Error{fmt::format("{} needs a file name", name)};
      file = args[++i];
    } else {
      file = a.substr(name.size() + 1);
    }
    if (file.empty()) return Error{fmt::format("{} needs a file name", name)};
    if (into) return Error{fmt::format("{} given twice", name)};
    into = std::filesystem::path{std::u8string{file.begin(), file.end()}};
    return Unit{};
  };
  auto names = [](const std::string& a, std::string_view name) {
    return a == name || (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=');
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--trust-agent-certificate") {
      o.trust_agent_certificate = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (names(a, "--report")) {
      if (auto read = file_option(i, "--report", o.report); !read) return std::move(read).error();
    } else if (names(a, "--save-tally-answer")) {
      if (auto read = file_option(i, "--save-tally-answer", o.save_tally_answer); !read) return std::move(read).error();
    } else {
      return Error{fmt::format("unknown argument: {}", a)};
    }
  }
  return o;
}

std::string usage_text() {
  return fmt::format(
      "usage: vemra-tally-doctor [--json] [--report FILE] [--save-tally-answer FILE]\n"
      "       vemra-tally-doctor --trust-agent-certificate\n"
      "\n"
      "Checks, hop by hop, why the {} does not work: its data directory,\n"
      "settings and identity, Tally, the way to the cloud service (name, proxy, TCP,\n"
      "TLS, WebSocket, authentication) and the local HTTPS agent. One line per check:\n"
      "PASS|FAIL|SKIP <name>: <detail>. Exit status 0 when nothing failed, 1 when a\n"
      "check failed, 2 for a wrong command line.\n"
      "\n"
      "  --json         print the results as one JSON object instead\n"
      "  --report FILE  also write the results and the last {} lines of the log\n"
      "                 (secrets removed) to FILE, readable by you only, to attach to\n"
      "                 a support request\n"
      "  --save-tally-answer FILE\n"
      "                 also write Tally's answer to the company-list request to\n"
      "                 FILE exactly as it came (its status line, header fields and\n"
      "                 body), readable by you only, for support to see how this\n"
      "                 Tally writes its companies\n"
      "  --trust-agent-certificate\n"
      "                 instead of the checks: ask again to add the local agent's\n"
      "                 certificate to your trusted certificates, after it was\n"
      "                 declined once (the connector does not ask again by itself)\n",
      PRODUCT_NAME, REPORT_LOG_LINES);
}

std::string remove_secrets(std::string_view text, std::vector<std::string> secrets) {
  // With abc and abcdef both secret, taking abc first would turn abcdef into [removed]def.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out{text};
  for (const std::string& s : secrets) {
    // find matches an empty string at every position and each replacement adds 9 characters, so
    // the loop below would not end.
    if (s.empty()) continue;
    // The search goes on after the 9 characters of the marker, so it does not look inside the
    // replacement it has just made.
    for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 9)) out.replace(at, s.size(), "[removed]");
  }
  return out;
}

std::string last_lines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t end = text.size();
  // A final line feed ends the last line rather than starting another.
  std::size_t scan = end > 0 && text[end - 1] == '\n' ? end - 1 : end;
  std::size_t seen = 0;
  while (scan > 0) {
    // For the lines a, b and c, each ended by a line feed, and n = 2: scan starts at 5, the feeds
    // are found at 3 and 1, and the text from 2 on is b and c. Starting at scan - 1 passes over
    // the feed already counted.
    const std::size_t nl = text.rfind('\n', scan - 1);
    if (nl == std::string_view::npos) return std::string{text};
    if (++seen == n) return std::string{text.substr(nl + 1)};
    scan = nl;
  }
  return std::string{text};
}

std::string report_time_lines(std::chrono::system_clock::time_point now, std::chrono::minutes utc_offset) {
  using namespace std::chrono;
  const auto stamp = [](system_clock::time_point t) {
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{floor<seconds>(t - day)};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
  };
  const long long offset = utc_offset.count();
  const long long size = offset < 0 ? -offset : offset;
  return fmt::format("Local time: {} (UTC{}{:02}:{:02})\nUTC:        {}\n", stamp(now + utc_offset),
                     offset < 0 ? '-' : '+', size / 60, size % 60, stamp(now));
}

std::string report_text(const std::vector<Check>& checks, std::string_view time_lines, std::string_view log_heading,
                        std::string_view log_tail) {
  std::string out = fmt::format("{} doctor report\n{}\n", PRODUCT_TITLE, time_lines);
  for (const Check& c : checks) out += format_line(c) + "\n";
  out += fmt::format("\n{}\n", log_heading);
  out += log_tail;
  if (!log_tail.empty() && log_tail.back() != '\n') out += '\n';
  return out;
}

std::string report_file_text(std::string_view text, platform::System system) {
  if (system != platform::System::Windows) return std::string{text};
  std::string out = "\xEF\xBB\xBF";
  out.reserve(text.size() + text.size() / 32 + 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line end that is already CRLF stays one.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace vemra::doctor
