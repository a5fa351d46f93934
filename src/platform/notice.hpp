// Messages put in front of the user. The Windows connector is a windowed
// program started at log-on: what it writes to standard output and standard
// error goes nowhere, so a failure or a warning the user must act on is also
// shown in a message box. On Linux the log and standard error are where such
// a user looks, and nothing is shown.
#pragma once

#include <chrono>
#include <string_view>

namespace vemra::platform {

// The longest a notice stays on screen: an unattended start (log-on, nobody
// at the desk) must never hang on a box nobody will close.
inline constexpr std::chrono::seconds NOTICE_TIMEOUT{30};

// Shows `text` in a box titled `title` with one OK button and waits until the
// user closes it or `timeout` has passed, whichever comes first.
void show_notice(std::string_view title, std::string_view text, std::chrono::seconds timeout = NOTICE_TIMEOUT);

// The same box on a thread of its own, for a caller that must go on working
// while it is shown. Returns at once.
void show_notice_detached(std::string_view title, std::string_view text,
                          std::chrono::seconds timeout = NOTICE_TIMEOUT);

}  // namespace vemra::platform
