// The checks on this computer: the data directory, the settings, the
// identity and Tally. Each reads what the connector reads and changes
// nothing on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "doctor/check.hpp"
#include "identity/identity.hpp"
#include "tally/local_tally.hpp"
#include "tally/tally_client.hpp"

namespace vemra::doctor {

// Below this much free space the cache and the log may soon fail to grow.
inline constexpr std::uintmax_t LOW_DISK_BYTES = 100ull * 1024 * 1024;

Check check_data_dir(const std::filesystem::path& dir, std::uintmax_t low_disk = LOW_DISK_BYTES);

// The settings as the connector reads them, with the check that reports them.
struct SettingsOutcome {
  Config config;
  Check check;
};
SettingsOutcome check_settings(const std::filesystem::path& dir);

struct IdentityOutcome {
  std::optional<identity::ConnectorIdentity> identity;
  Check check;
};
IdentityOutcome check_identity(const std::filesystem::path& dir);

// Time limits of the Tally check (a connect, then the company list) and the
// ports it asks, when tally_port is not this user's Tally, for one that is,
// each within `scan_exchange`: the ports Tally is usually set to.
struct TallyCheckLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds exchange{15000};
  std::vector<std::uint16_t> scan_ports{9000, 9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009, 9010};
  std::chrono::milliseconds scan_exchange{2000};
  // Shown tally_port's answer as it came (never another port's), for
  // --save-tally-answer.
  std::function<void(const tally::RawAnswer&)> on_answer;
};
// `local` is the exchange's view of this machine (tests replace who listens
// where); a listener of another user or session on tally_port is named.
Check check_tally(std::uint16_t port, TallyCheckLimits limits = {}, const tally::LocalTally& local = {});

// What a company-list answer means, from Tally's cleaned answer text: a
// pass with the companies; when none can be read from it, which kind of
// answer it is, quoting its start, and how to send it to support.
Check judge_company_answer(std::uint16_t port, const std::string& answer);

// The start of a peer's answer for a check's detail: at most `limit` bytes
// (whole characters), with quotes, backslashes and control characters
// escaped, so that it stays on one line; and how much of it that is.
std::string quoted_start(std::string_view answer, std::size_t limit = 200);

}  // namespace vemra::doctor
