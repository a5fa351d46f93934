// The doctor: every check in order, against the same settings and data
// directory as the connector, and the support report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "doctor/check.hpp"
#include "doctor/local_checks.hpp"
#include "platform/process.hpp"

namespace vemra::doctor {

// Where the checks look and how long each may take; the defaults are the
// product's.
struct DoctorEnv {
  std::filesystem::path dir;  // empty: the connector's data directory
  TallyCheckLimits tally;
  std::chrono::milliseconds cloud_step{15000};
  std::uint16_t agent_port = 9100;
};

// --trust-agent-certificate: the local agent's trust step once more, for a
// user who declined it (the connector records that and does not ask again by
// itself). The record of the refusal is removed first; a new refusal is
// recorded again. 0 when the certificate is trusted, 1 otherwise.
int ask_trust_again(const std::filesystem::path& dir, const platform::CommandRunner& run, std::ostream& out,
                    std::ostream& err);

// Runs the checks in their fixed order, calling `on_check` as each is known.
std::vector<Check> run_checks(const DoctorEnv& env, const std::function<void(const Check&)>& on_check);

// The secrets that must not leave the computer in a report: the pairing
// token and the proxy credentials of the setting and of the system's proxies
// (as written, decoded, and as sent).
std::vector<std::string> report_secrets(const std::filesystem::path& dir);

// The last REPORT_LOG_LINES lines of connector.log in `dir`, read from the
// file's end (the log is never truncated and may be large), or a line
// saying why there are none.
std::string log_tail(const std::filesystem::path& dir);

// Writes the report to `file`, owner-only, in the system's form for text
// files (report_file_text).
Status write_report(const std::filesystem::path& file, const std::filesystem::path& dir,
                    const std::vector<Check>& checks);

// Writes Tally's answer, as it came, to `file`, owner-only, with the same
// care as the report; an error when there was no answer.
Status save_tally_answer(const std::filesystem::path& file, const std::optional<std::string>& answer);

// The whole program: arguments (without the program's name) in, exit status out.
int doctor_main(const std::vector<std::string>& args);

}  // namespace vemra::doctor
