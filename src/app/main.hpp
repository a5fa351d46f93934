// The start-up sequence of the connector, from settings to the tray.
#pragma once

namespace vemra {

// Runs the whole start-up on the calling (main) thread and never returns.
[[noreturn]] void run_connector();

}  // namespace vemra
