// The updater: on its own thread, looks at the signed feed on a schedule,
// downloads a newer package into the data directory's updates folder,
// checks its size and SHA-256, and hands it on: on Linux a log line with the
// command that installs it (the package manager owns the files), on Windows
// the installer. Built only when the build names a feed and its key.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/command_activity.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "update/fetch.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"

namespace vemra::update {

// Where updates come from: the manifest's address (its signature is the
// same address with ".sig" added) and the key that must have signed it.
struct Feed {
  std::string manifest_url;
  PublicKey key{};
};

// The feed built into this program, or nothing when the build names none.
// A build that names one wrongly is stopped when it is configured.
std::optional<Feed> built_in_feed();

// The feed at `manifest_url` signed by the key `key_base64`, or nothing,
// with an error logged that updates are off, when the key is refused
// (decode_public_key): such a key is never used to verify anything.
std::optional<Feed> feed_with_key(std::string_view manifest_url, std::string_view key_base64);

// In the data directory: the updates folder (owner-only), and in it the
// version of the newest manifest accepted so far, so that an older signed
// manifest cannot be served again.
inline constexpr std::string_view UPDATES_FOLDER = "updates";
inline constexpr std::string_view ACCEPTED_FILE = "accepted_version.txt";

// The platform name of this build in the manifest.
std::string_view this_platform();

// The file a verified package is kept as: the version is a semantic
// version, so the name holds nothing but [0-9A-Za-z.+-].
std::string package_file_name(const Version& version, std::string_view platform);

// Kept in the updates folder while the installer runs: "FROM TO", the
// versions before and after. The next start reads it (review_last_install);
// a version whose installation did not take is remembered in FAILED_FILE and
// not installed again by itself, so a broken installer cannot close the
// connector at every start.
inline constexpr std::string_view ATTEMPT_FILE = "install_attempt.txt";
inline constexpr std::string_view FAILED_FILE = "failed_version.txt";

struct UpdaterEnv {
  Version running;
  std::string platform{this_platform()};
  FetchOptions fetch;
  // Whether a cloud command runs now: the installer, which closes the
  // connector, is started only between commands.
  std::function<bool()> command_running = [] { return false; };
  // Starts the installer without waiting for it.
  std::function<Status(const platform::Command&)> start = platform::start_detached;
  // How often a running command is looked at again before installing.
  std::chrono::milliseconds busy_poll{5000};
};

// At start-up: what came of the installation the previous run started, if
// any. Logs "updated from A to B" (info) when this program is B, or a
// warning that the installation of B did not complete.
void review_last_install(const std::filesystem::path& data_dir, const Version& running);

enum class CheckOutcome { NothingNew, Applied, Refused, Failed };

// One look at the feed, and what follows from it: a verified package is
// handed over (Linux: one info line with the command that installs it;
// Windows: one info line, then the installer, run silently). Logs nothing
// when there is nothing new and one warning for each failure or refusal.
CheckOutcome check_for_update(const Feed& feed, const std::filesystem::path& data_dir, const UpdaterEnv& env);

// The part of a check after the feed's judgement, in the updates folder
// `folder`: the package downloaded, unless an earlier check left it there,
// then held open (platform::PinnedFile) and checked through that open file
// against the manifest's size and SHA-256, and handed over while still
// held, so that what is installed is what was checked.
CheckOutcome take_offer(const Offer& offer, const std::filesystem::path& folder, const UpdaterEnv& env);

// Starts the detached thread "vemra-update", which checks on the schedule
// (never while `activity` shows a command running) with the cloud link's
// proxy setting, for this program's version `running`. `first_check`
// replaces the schedule's first delay (tests).
void spawn_updater(Feed feed, Version running, std::filesystem::path data_dir, std::shared_ptr<const Config> config,
                   std::shared_ptr<CommandActivity> activity,
                   std::optional<std::chrono::milliseconds> first_check = std::nullopt);

}  // namespace vemra::update
