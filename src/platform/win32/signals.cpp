// Windows: console control events (Ctrl-C, Ctrl-Break, closing the console,
// log-off and shut-down) turned into the termination callback.
#include "platform/platform.hpp"

#include <windows.h>

#include <csignal>
#include <mutex>

namespace vemra::platform {
namespace {

std::mutex g_mutex;
std::function<void(int)> g_on_signal;

// The system runs this on a thread of its own for each event. The process
// is ended when it returns from a close, log-off or shut-down event, so the
// callback runs to completion first.
BOOL WINAPI on_console_event(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = SIGTERM;
      break;
    default:
      return FALSE;
  }
  std::function<void(int)> callback;
  {
    const std::lock_guard lock{g_mutex};
    callback = g_on_signal;
  }
  if (!callback) return FALSE;
  callback(signal);
  return TRUE;
}

}  // namespace

void handle_termination_signals(std::function<void(int signal)> on_signal) {
  {
    const std::lock_guard lock{g_mutex};
    g_on_signal = std::move(on_signal);
  }
  ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

// Windows has no SIGPIPE: a write to a closed pipe or socket fails with an
// error code already.
void ignore_broken_pipes() {}

void use_utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace vemra::platform
