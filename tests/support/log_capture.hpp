// The process-wide logger, installed once per test program into a temporary
// directory, so tests can read the lines their code logged.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "app/log.hpp"
#include "support/test_support.hpp"

namespace vemra::test {

// Installs the logger (level info, no console output) on first use and
// returns everything logged so far.
inline std::string captured_log() {
  static TempDir* dir = [] {
    auto* d = new TempDir;  // lives as long as the logger: never freed
    auto guard = log::init_logging(d->path(), "info", false);
    if (!guard.ok()) ADD_FAILURE() << guard.error().message();
    static log::LogGuard keep = guard.ok() ? std::move(guard).value() : log::LogGuard{};
    return d;
  }();
  log::flush();
  return read_file(dir->path() / "connector.log");
}

}  // namespace vemra::test
