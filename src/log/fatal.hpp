// Start-up failures: the step's message, then the underlying error, on
// standard error; non-zero exit; nothing in the log.
#pragma once

#include <string_view>

namespace vemra {

// The exit status of most start-up failures.
inline constexpr int EXIT_STARTUP_FAILED = 1;
// Another copy already runs for this user. A status of its own lets a service
// manager tell this from a failure worth restarting for.
inline constexpr int EXIT_ALREADY_RUNNING = 3;

[[noreturn]] void fatal(std::string_view step, std::string_view error, int status = EXIT_STARTUP_FAILED);

}  // namespace vemra
