// The process's own dealings with the operating system: environment
// variables as UTF-8, the per-user base directory, termination signals and
// broken pipes, the console's encoding, whether a display can be reached,
// and giving free memory back. The shell, the tray, files, proxies and the
// other system services have headers of their own beside this one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemra::platform {

// The value of the environment variable `name` as UTF-8; nothing when it is
// unset or its value is not valid text.
std::optional<std::string> environment_variable(const std::string& name);

// The per-user base under which the data directory lives. On Linux:
// LOCALAPPDATA, then APPDATA (set and valid UTF-8; empty counts as set), then
// XDG_DATA_HOME (non-empty), then $HOME/.local/share, then ".".
std::filesystem::path user_data_base();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and starts a thread that waits for either; when one
// arrives, `on_signal` runs on that thread. Call before starting other threads.
void handle_termination_signals(std::function<void(int signal)> on_signal);

// A peer or reader that goes away (a closed standard output, a dropped
// socket) must give an error value, not end the process.
void ignore_broken_pipes();

// Text this program writes to a console is UTF-8: Windows' console is told
// so (it assumes the OEM code page otherwise); elsewhere nothing to do.
void use_utf8_console();

// True when a graphical display can be reached (DISPLAY or WAYLAND_DISPLAY).
bool display_available();

// True when this process runs with an elevated token: the administrator
// rights Windows gives a program started "as administrator" (or every
// program, where User Account Control is off, and under wine). What such a
// process creates belongs to the Administrators group rather than to the
// user. Linux splits no user's rights this way, so there it is always false:
// root is a user of its own, with a data directory of its own.
bool running_elevated();

// Gives memory that the allocator keeps but no longer uses back to the
// operating system, e.g. after many connections have closed at once.
void release_free_memory();

}  // namespace vemra::platform
