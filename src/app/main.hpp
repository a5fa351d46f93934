// The start-up sequence of the connector, from settings to the tray.
#pragma once

#include <functional>

namespace vemra {

// Ways into a running connector for test programs built from the same
// libraries; the product's main passes none.
struct StartupHooks {
  // Runs on the main thread once start-up is done, just before the tray.
  std::function<void()> after_start;
};

// Runs the whole start-up on the calling (main) thread and never returns.
[[noreturn]] void run_connector(StartupHooks hooks = {});

}  // namespace vemra
