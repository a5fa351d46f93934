// The update check's timing.
#include "update/schedule.hpp"

namespace vemra::update {

// The + 1 makes the latest delay reachable: 300 - 120 + 1 = 181, so the remainder is 0..180 and
// the delay 120..300 s.
std::chrono::seconds first_check_delay(std::uint64_t random) {
  const auto span = static_cast<std::uint64_t>((FIRST_CHECK_LATEST - FIRST_CHECK_EARLIEST).count()) + 1;
  return FIRST_CHECK_EARLIEST + std::chrono::seconds{static_cast<std::int64_t>(random % span)};
}

std::chrono::seconds next_check_delay(std::uint64_t random) {
  const auto span = static_cast<std::uint64_t>((2 * CHECK_SPREAD).count()) + 1;
  return CHECK_PERIOD - CHECK_SPREAD + std::chrono::seconds{static_cast<std::int64_t>(random % span)};
}

// Waiting for a command leaves due_ alone, so the check stays due and runs once the command has
// ended.
CheckSchedule::Step CheckSchedule::next(Clock::time_point now, bool command_running) const {
  if (now < due_) return WaitUntil{due_};
  if (command_running) return WaitUntil{now + BUSY_RECHECK};
  return CheckNow{};
}

}  // namespace vemra::update
