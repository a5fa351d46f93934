// The cloud-link thread: one session at a time, and a doubling wait between
// sessions that returns to one second after a clean close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/wss.hpp"

namespace vemra::cloud {

inline constexpr std::uint64_t MAX_RECONNECT_DELAY_SECS = 60;

enum class SessionOutcome { ClosedCleanly, Failed };

// The wait after a session ended, given the current delay: one second after
// a clean close, the current delay after a failure.
std::uint64_t wait_after(std::uint64_t delay, SessionOutcome outcome);
// The delay after waiting `waited` seconds: doubled, at most 60.
std::uint64_t next_delay(std::uint64_t waited);

// After "Pair with Vemra" the user registers the connector in the browser:
// for PAIRING_WINDOW from that choice, or until a session authenticates, no
// wait between attempts is longer than PAIRING_RETRY_SECS, so the connector
// is in as soon as the registration is. The delay series goes on underneath
// and takes over again when the window closes.
inline constexpr std::uint64_t PAIRING_RETRY_SECS = 5;
inline constexpr std::chrono::minutes PAIRING_WINDOW{10};

// Whether the window of a Pair choice made at `requested` is open at `now`.
bool pairing_window_open(std::optional<std::chrono::steady_clock::time_point> requested,
                         std::chrono::steady_clock::time_point now);
// The wait before the next attempt, given the series' delay and whether a
// pairing window is open.
std::uint64_t wait_before_attempt(std::uint64_t delay, bool pairing);

// A wait is never cut to less than this: a network that flaps must not turn
// the loop into a stream of connection attempts.
inline constexpr std::chrono::seconds MIN_RECONNECT_WAIT{1};

// When a wait that began at `start` and would end at `end` ends, given that
// the network changed at `event`: at once, but not before the shortest wait.
std::chrono::steady_clock::time_point cut_wait_to(std::chrono::steady_clock::time_point start,
                                                  std::chrono::steady_clock::time_point end,
                                                  std::chrono::steady_clock::time_point event);

// Signs that a new attempt may now succeed (an address or route came up, the
// machine woke from sleep, the user chose to pair), handed from the thread
// that sees them to the reconnect loop. Only the latest reason is kept.
class NetworkNudges {
 public:
  // Any thread.
  void notify(std::string reason);
  // The latest reason since the last take, if any.
  std::optional<std::string> take();
  // Called after each notify, on the notifying thread; the loop uses it to
  // wake its timer.
  void on_notify(std::function<void()> callback);

 private:
  std::mutex mu_;
  std::optional<std::string> pending_;
  std::function<void()> callback_;
};

// Connects, runs sessions one after another and waits between them; never
// completes. Each failure is logged and written to the status record. A
// nudge during a wait cuts it short (the delay series goes on as it was),
// as does one that came during the session that just failed, which most
// likely started before the network was back. A Pair choice in the tray
// (SharedStatus::request_pairing) is such a nudge, and opens the pairing
// window. `first_delay` is the series' start (tests pass a long one).
boost::asio::awaitable<void> reconnect_loop(CloudLinkHandles handles, SessionEnv env,
                                            std::shared_ptr<NetworkNudges> nudges, std::uint64_t first_delay = 1);

// The thread's body: builds the session's runtime (driven by this thread)
// and the worker pool for the heartbeat loops and the discovery between
// sessions (offline_discovery_loop), then runs reconnect_loop.
// Returns only when the runtime cannot be built.
void run_cloud_link(CloudLinkHandles handles);

// Starts the detached thread "vemra-wss" running run_cloud_link. Stops the
// process with "spawn WSS thread" when the thread cannot be created.
void spawn_cloud_link(CloudLinkHandles handles);

}  // namespace vemra::cloud
