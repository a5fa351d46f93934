// What both systems' network watchers share.
#include "platform/network_events.hpp"

namespace vemra::platform {

bool slept_between(std::chrono::nanoseconds gap_before, std::chrono::nanoseconds gap_after) {
  // Scheduling and clock adjustments move the gap by milliseconds; a sleep
  // moves it by its whole length, and a pause of under two seconds does not
  // take the network away.
  return gap_after - gap_before > std::chrono::seconds{2};
}

}  // namespace vemra::platform
