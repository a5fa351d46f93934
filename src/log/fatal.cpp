// The fatal error convention.
#include "log/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#define VEMRA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMRA_LEAK_CHECK 1
#endif
#endif
#ifdef VEMRA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "core/vendor.hpp"
#include "log/log.hpp"
#include "platform/notice.hpp"

namespace vemra {

void fatal(std::string_view step, std::string_view error, int status, std::string_view notice) {
  const std::string message = fmt::format("{}: {}", step, error);
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Before the log is open (the data directory could not be made, or the
  // log itself failed) this writes nothing; afterwards the line must be on
  // disk before the process ends.
  log::error(log::TARGET_MAIN, "{}", message);
  log::flush();
  const std::string shown =
      notice.empty() ? fmt::format("{} stopped because of an error:\n\n{}\n\nThe log file connector.log in its data "
                                   "folder has the details.",
                                   PRODUCT_NAME, message)
                     : std::string{notice};
  platform::show_notice(PRODUCT_NAME, shown);
  std::_Exit(status);
}

#ifdef VEMRA_LEAK_CHECK
// The tray's toolkit (GTK and the libraries under it, fontconfig first) keeps
// caches for the life of the process and never frees them; the leak check
// at quitting judges the connector's own memory.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libayatana\n"
         "leak:libdbusmenu\n";
}
#endif

void quit_now() {
  log::flush();
#ifdef VEMRA_LEAK_CHECK
  // Memory still reachable from the running threads' stacks and the globals
  // counts as in use, as it would at exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}

}  // namespace vemra
