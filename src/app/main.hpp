// The start-up sequence of the connector, from settings to the tray.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/shared_status.hpp"
#include "tray/tray.hpp"
#include "update/updater.hpp"

namespace vemra {

// Ways into a running connector for test programs built from the same
// libraries; the product's main passes none.
struct StartupHooks {
  // Runs on the main thread once start-up is done, just before the tray.
  std::function<void()> after_start;
  // Runs next, given the status record the tray shows and the tray's actions
  // for this connector, so a program without a display can read the tray's
  // lines and choose its items.
  std::function<void(std::shared_ptr<SharedStatus>, tray::ActionContext)> beside_tray;
  // An update feed in place of the one built in (or of none), and the time
  // from start to its first check in place of the product's minutes.
  std::optional<update::Feed> update_feed;
  std::optional<std::chrono::milliseconds> first_update_check;
  // The version this program calls itself in place of the product's, for a
  // test build that stands for a later release: the update tests install it
  // over the current one. It is the version of the "starting" line, of the
  // review of the last installation and of the updater's comparisons.
  std::optional<update::Version> version;
};

// Runs the whole start-up on the calling (main) thread and never returns.
[[noreturn]] void run_connector(StartupHooks hooks = {});

}  // namespace vemra
