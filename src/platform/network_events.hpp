// Signs that the network may have come back: an address or a default route
// was added, or the machine woke from sleep. The cloud link uses them to
// retry at once instead of sleeping out its reconnect delay.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace vemra::platform {

class NetworkEvents {
 public:
  // Gets a short text saying what happened. Runs on a thread of the
  // watcher's own (or the system's), never on the caller's.
  using Handler = std::function<void(std::string reason)>;

  // Starts watching; stops when the object goes away. An error when the
  // system offers no way to watch.
  static Result<std::unique_ptr<NetworkEvents>> start(Handler handler);

  virtual ~NetworkEvents() = default;
};

// Sleep shows as a jump between a clock that runs through it and one that
// does not. True when the gap between them grew by more than a moment
// between two readings taken a few seconds apart.
bool slept_between(std::chrono::nanoseconds gap_before, std::chrono::nanoseconds gap_after);

// How often the watchers read the two clocks.
inline constexpr std::chrono::seconds SLEEP_CHECK_INTERVAL{5};

}  // namespace vemra::platform
