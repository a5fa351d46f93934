// Tally seen from the cloud link when no session needs it: discovery on the
// heartbeat schedule while no authenticated session runs, so the tray's Tally
// line tells the truth before pairing and while offline, and the log's line
// for each time Tally comes or goes. Nothing here is sent anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/session_env.hpp"
#include "core/shared_status.hpp"

namespace vemra::cloud {

// When the cloud link discovers Tally on its own: at the start, then once
// per period, skipping the ticks at which an authenticated session runs (its
// heartbeats discover then). Ticks missed while held up are not made up.
class OfflineDiscovery {
 public:
  using Clock = std::chrono::steady_clock;
  OfflineDiscovery(Clock::time_point start, std::chrono::seconds period) : next_(start), period_(period) {}

  // Whether to discover at `now`; a tick that has come (whatever the answer)
  // moves the next one a period on.
  bool due(Clock::time_point now, bool session_running) {
    if (now < next_) return false;
    next_ = now + period_;
    return !session_running;
  }
  Clock::time_point next() const { return next_; }

 private:
  Clock::time_point next_;
  std::chrono::seconds period_;
};

// `discover`, with each outcome also fed to one tracker of whether Tally
// answers, which logs "Tally answers on port N (K companies)" (info) and
// "Tally stopped answering on port N: <reason>" (warning) when that changes,
// and "Tally does not answer on port N: <reason>" (info) when the first
// outcome is a failure.
// The copies share the tracker; safe to call from several threads.
DiscoverFn logging_reachability(DiscoverFn discover);

// Discovers on the OfflineDiscovery schedule and records the outcome in the
// status for the tray; never completes. A zero period runs nothing, as it
// drives no heartbeats either. Runs on the worker executor (discovery
// blocks).
boost::asio::awaitable<void> offline_discovery_loop(std::shared_ptr<SharedStatus> status, std::uint64_t period_secs,
                                                    std::uint16_t tally_port, DiscoverFn discover);

}  // namespace vemra::cloud
