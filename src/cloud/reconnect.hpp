// The cloud-link thread: one session at a time, and a doubling wait between
// sessions that returns to one second after a clean close.
#pragma once

#include <cstdint>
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

// Connects, runs sessions one after another and waits between them; never
// completes. Each failure is logged and written to the status record.
boost::asio::awaitable<void> reconnect_loop(CloudLinkHandles handles, SessionEnv env);

// The thread's body: builds the session's runtime (driven by this thread)
// and the worker pool for the heartbeat loops, then runs reconnect_loop.
// Returns only when the runtime cannot be built.
void run_cloud_link(CloudLinkHandles handles);

// Starts the detached thread "vemra-wss" running run_cloud_link. Stops the
// process with "spawn WSS thread" when the thread cannot be created.
void spawn_cloud_link(CloudLinkHandles handles);

}  // namespace vemra::cloud
