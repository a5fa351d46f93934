// The fatal error convention.
#include "log/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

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

}  // namespace vemra
