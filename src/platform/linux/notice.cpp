// Linux: a user reads the log and standard error; nothing is shown.
#include "platform/notice.hpp"

namespace vemra::platform {

void show_notice(std::string_view, std::string_view, std::chrono::seconds) {}

void show_notice_detached(std::string_view, std::string_view, std::chrono::seconds) {}

}  // namespace vemra::platform
