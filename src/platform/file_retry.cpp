// The waits a file operation takes before a brief hold by another program
// counts as a failure.
#include "platform/file_retry.hpp"

namespace vemra::platform::file_retry {

bool is_transient(std::uint32_t code) { return code == 5 || code == 32 || code == 33; }

std::uint32_t run(const std::function<std::uint32_t()>& attempt,
                  const std::function<void(std::chrono::milliseconds)>& wait) {
  std::uint32_t code = attempt();
  for (const auto delay : WAITS) {
    if (code == 0 || !is_transient(code)) break;
    wait(delay);
    code = attempt();
  }
  return code;
}

}  // namespace vemra::platform::file_retry
