// The updater: on its own thread, looks at the signed feed on a schedule,
// downloads a newer package into the data directory's updates folder,
// checks its size and SHA-256, and hands it on: on Linux a log line with the
// command that installs it (the package manager owns the files), on Windows
// the installer. Built only when the build names a feed and its key.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/command_activity.hpp"
#include "core/result.hpp"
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

// What is done with a verified package. It logs its own info line and
// returns an error for the single warning otherwise.
using ApplyFn = std::function<Status(const Version& version, const std::filesystem::path& package)>;

struct UpdaterEnv {
  Version running;
  std::string platform{this_platform()};
  FetchOptions fetch;
  ApplyFn apply;
};

// The product's ApplyFn for this platform.
ApplyFn product_apply();

enum class CheckOutcome { NothingNew, Applied, Refused, Failed };

// One look at the feed, and what follows from it. Logs nothing when there is
// nothing new, one warning for each failure or refusal, and otherwise
// whatever `apply` logs.
CheckOutcome check_for_update(const Feed& feed, const std::filesystem::path& data_dir, const UpdaterEnv& env);

// Starts the detached thread "vemra-update", which checks on the schedule
// (never while `activity` shows a command running) with the cloud link's
// proxy setting.
void spawn_updater(Feed feed, std::filesystem::path data_dir, std::shared_ptr<const Config> config,
                   std::shared_ptr<CommandActivity> activity);

}  // namespace vemra::update
