// The process-wide logger, installed once per test program into a temporary
// directory, so tests can read the lines their code logged.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/probes/child_process.hpp"
#include "support/test_support.hpp"

namespace vemra::test {

// Installs the logger (level info, no console output) on first use and
// returns everything logged so far.
inline std::string captured_log() {
  static TempDir* dir = [] {
    auto* d = new TempDir;  // lives as long as the logger: never freed
    // ...but its folder goes when the test program ends. A death test's
    // child runs the same exit handlers, so only the creating process may.
    static const int owner = probes::current_process_id();
    static const std::filesystem::path path = d->path();
    std::atexit([] {
      std::error_code ec;
      if (probes::current_process_id() == owner) std::filesystem::remove_all(path, ec);
    });
    auto guard = log::init_logging(d->path(), "info", false);
    if (!guard.ok()) ADD_FAILURE() << guard.error().message();
    static log::LogGuard keep = guard.ok() ? std::move(guard).value() : log::LogGuard{};
    return d;
  }();
  log::flush();
  return read_file(dir->path() / "connector.log");
}

}  // namespace vemra::test
