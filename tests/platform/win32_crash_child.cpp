// A helper for the Windows crash handler test: installs the handler for the
// folder given first, then ends as the second argument says:
// access-violation crashes; exit leaves through std::_Exit(4), as a failed
// start-up does.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/crash_dumps.hpp"
#include "support/probes/process_probes.hpp"

int main() {
  // In UTF-8 whatever the ANSI code page: the folder's name may need it.
  const std::vector<std::string> args = vemra::probes::own_arguments();
  if (args.size() != 2) return 2;
  if (!vemra::platform::install_crash_handler(vemra::path_from_utf8(args[0]))) return 3;
  if (args[1] == "access-violation") {
    // Both volatile: a store through a pointer nobody reads again may
    // otherwise be dropped.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
  if (args[1] == "exit") std::_Exit(4);
  return 5;
}
