// Linux: argv is UTF-8 as it stands; the offset comes from localtime_r.
#include "platform/program_info.hpp"

#include <ctime>

namespace vemra::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

System this_system() { return System::Linux; }

std::chrono::minutes utc_offset(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::chrono::minutes{0};
  return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds{local.tm_gmtoff});
}

}  // namespace vemra::platform
