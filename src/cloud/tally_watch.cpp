// Discovery between sessions and the log of Tally's comings and goings.
#include "cloud/tally_watch.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "tally/reachability.hpp"

namespace vemra::cloud {

namespace asio = boost::asio;

DiscoverFn logging_reachability(DiscoverFn discover) {
  struct Shared {
    std::mutex mu;
    tally::ReachabilityTracker tracker;
  };
  auto shared = std::make_shared<Shared>();
  return [discover = std::move(discover), shared](std::uint16_t port) {
    auto outcome = discover(port);
    // Logged under the lock, so two discoveries that overlap (a session's
    // and the one between sessions) leave their lines in the order seen.
    std::lock_guard lock{shared->mu};
    if (auto line = shared->tracker.observe(port, outcome)) {
      if (line->warning) {
        log::warn(log::TARGET_MAIN, "{}", line->text);
      } else {
        log::info(log::TARGET_MAIN, "{}", line->text);
      }
    }
    return outcome;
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
      auto discovered = discover(tally_port);
      const bool online = discovered.ok();
      status->set_discovery(online, online ? std::move(discovered).value() : std::vector<CompanyInfo>{});
    }
    timer.expires_at(schedule.next());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace vemra::cloud
