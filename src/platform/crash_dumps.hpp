// Crash reports for support: on Windows an unhandled exception, a crash or
// std::terminate writes a minidump into the data directory's crashes
// folder, and the next start names the newest one in the log once. On Linux
// no handler is installed (crashes leave the system's core dumps); the
// review of the folder works on both.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/crash_dumps.hpp"
#include "core/result.hpp"

namespace vemra::platform {

// Creates `folder` owner-only and installs the process's crash handlers,
// with everything they need prepared beforehand: a crashed process may no
// longer be able to allocate or to grow the failing thread's stack. Each
// dump is owner-only (it holds pieces of the process's memory) and is
// followed by removing all but the newest crash_dumps::KEEP. Once per
// process. Linux: does nothing.
Status install_crash_handler(const std::filesystem::path& folder);

// What review_crash_dumps found.
struct CrashDumpReview {
  // The newest dump that no earlier review returned; from now on it counts
  // as reported.
  std::optional<std::filesystem::path> unreported;
  // What could not be listed, removed, read or recorded, one text each.
  std::vector<std::string> problems;
};

// Removes all but the `keep` newest dumps in `folder` and picks the newest
// one not reported before, recording it (owner-only) in the folder's
// reported list. A missing folder holds no dumps.
CrashDumpReview review_crash_dumps(const std::filesystem::path& folder, std::size_t keep = crash_dumps::KEEP);

}  // namespace vemra::platform
