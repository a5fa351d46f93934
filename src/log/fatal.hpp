// Ending the process. Failures: the step's message and the underlying error
// on standard error, the same as an error line in connector.log (once the log
// is open), and in front of the user on Windows, where a windowed program's
// standard error goes nowhere; then a non-zero exit. Quitting: status 0 at
// once, once the log is on disk.
#pragma once

#include <string_view>

namespace vemra {

// The exit status of most start-up failures.
inline constexpr int EXIT_STARTUP_FAILED = 1;
// Another copy already runs for this user. A status of its own lets a service
// manager tell this from a failure worth restarting for.
inline constexpr int EXIT_ALREADY_RUNNING = 3;

// `notice` is what the user is shown; empty: a text built from the step and
// the error.
[[noreturn]] void fatal(std::string_view step, std::string_view error, int status = EXIT_STARTUP_FAILED,
                        std::string_view notice = {});

// Ends the process with status 0 as soon as the queued log lines are in the
// file. Other threads are still at work, so no destructor runs. A build with
// AddressSanitizer first runs the leak check that a normal exit would have
// run; a leak then ends the process with the sanitizer's status instead.
[[noreturn]] void quit_now();

}  // namespace vemra
