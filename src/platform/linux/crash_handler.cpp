// Linux: no crash handler of the connector's own. A crash leaves a core
// dump where the system is set up to keep one (systemd-coredump, apport),
// which holds more than a handler in the crashed process could write.
#include "platform/crash_dumps.hpp"

namespace vemra::platform {

Status install_crash_handler(const std::filesystem::path&) { return Unit{}; }

}  // namespace vemra::platform
