// Discovery between sessions and the log of Tally's comings and goings.
#include "cloud/tally_watch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "tally/reachability.hpp"

namespace vemra::cloud {

namespace asio = boost::asio;

namespace {

struct ReachabilityLog {
  std::mutex mu;
  tally::ReachabilityTracker tracker;
};

using Discovered = Result<std::vector<CompanyInfo>, tally::TallyError>;

// A coroutine of its own, taking its inputs by value: the frame must not
// refer to the function object that started it, which may be gone first.
asio::awaitable<Discovered> discover_and_log(DiscoverFn discover, std::shared_ptr<ReachabilityLog> log_state,
                                             std::uint16_t port) {
  auto outcome = co_await discover(port);
  // Logged under the lock, so two discoveries that overlap (a session's
  // and the one between sessions) leave their lines in the order seen.
  std::lock_guard lock{log_state->mu};
  if (auto line = log_state->tracker.observe(port, outcome)) {
    if (line->warning) {
      log::warn(log::TARGET_MAIN, "{}", line->text);
    } else {
      log::info(log::TARGET_MAIN, "{}", line->text);
    }
  }
  co_return outcome;
}

}  // namespace

DiscoverFn logging_reachability(DiscoverFn discover) {
  auto log_state = std::make_shared<ReachabilityLog>();
  return [discover = std::move(discover), log_state](std::uint16_t port) {
    return discover_and_log(discover, log_state, port);
  };
}

asio::awaitable<void> offline_discovery_loop(std::shared_ptr<SharedStatus> status, std::uint64_t period_secs,
                                            std::uint16_t tally_port, DiscoverFn discover) {
  if (period_secs == 0) co_return;
  const auto period = std::chrono::seconds{static_cast<std::int64_t>(std::min<std::uint64_t>(period_secs, 1u << 30))};
  asio::steady_timer timer{co_await asio::this_coro::executor};
  OfflineDiscovery schedule{OfflineDiscovery::Clock::now(), period};
  for (;;) {
    if (schedule.due(OfflineDiscovery::Clock::now(), status->connected())) {
      auto discovered = co_await discover(tally_port);
      const bool online = discovered.ok();
      status->set_discovery(online, online ? std::move(discovered).value() : std::vector<CompanyInfo>{});
    }
    timer.expires_at(schedule.next());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace vemra::cloud
