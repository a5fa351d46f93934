// The cloud-link thread and its reconnect loop.
#include "cloud/reconnect.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/tally_watch.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "platform/network_events.hpp"
#include "platform/process.hpp"

namespace vemra::cloud {

namespace asio = boost::asio;
using log::TARGET_WSS;

std::uint64_t wait_after(std::uint64_t delay, SessionOutcome outcome) {
  return outcome == SessionOutcome::ClosedCleanly ? 1 : delay;
}

std::uint64_t next_delay(std::uint64_t waited) { return std::min(waited * 2, MAX_RECONNECT_DELAY_SECS); }

bool pairing_window_open(std::optional<std::chrono::steady_clock::time_point> requested,
                         std::chrono::steady_clock::time_point now) {
  return requested && now >= *requested && now < *requested + PAIRING_WINDOW;
}

std::uint64_t wait_before_attempt(std::uint64_t delay, bool pairing) {
  return pairing ? std::min(delay, PAIRING_RETRY_SECS) : delay;
}

std::chrono::steady_clock::time_point cut_wait_to(std::chrono::steady_clock::time_point start,
                                                  std::chrono::steady_clock::time_point end,
                                                  std::chrono::steady_clock::time_point event) {
  return std::min(end, std::max(event, start + MIN_RECONNECT_WAIT));
}

void NetworkNudges::notify(std::string reason) {
  std::function<void()> callback;
  {
    std::lock_guard lock{mu_};
    pending_ = std::move(reason);
    callback = callback_;
  }
  if (callback) callback();
}

std::optional<std::string> NetworkNudges::take() {
  std::lock_guard lock{mu_};
  return std::exchange(pending_, std::nullopt);
}

void NetworkNudges::on_notify(std::function<void()> callback) {
  std::lock_guard lock{mu_};
  callback_ = std::move(callback);
}

namespace {

// Waits until `end`, or less when the network changes meanwhile (or changed
// during the session before). Runs on the loop's executor, as does the
// timer's cancellation that a nudge posts there.
asio::awaitable<void> wait_for_reconnect(asio::steady_timer& timer, NetworkNudges& nudges,
                                        std::chrono::steady_clock::time_point end) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto until = end;
  bool cut = false;
  for (;;) {
    if (!cut) {
      if (auto reason = nudges.take()) {
        cut = true;
        until = cut_wait_to(start, end, Clock::now());
        log::info(TARGET_WSS, "reconnect wait cut short: {}", *reason);
      }
    }
    if (Clock::now() >= until) co_return;
    timer.expires_at(until);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<void> reconnect_loop(CloudLinkHandles handles, SessionEnv env, std::shared_ptr<NetworkNudges> nudges,
                                    std::uint64_t first_delay) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  nudges->on_notify([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  handles.status->on_pairing_requested([nudges] { nudges->notify("Pair with Vemra was chosen"); });
  std::uint64_t delay = std::min(std::max<std::uint64_t>(first_delay, 1), MAX_RECONNECT_DELAY_SECS);
  bool pairing_shown = false;
  for (;;) {
    // Only what happens from here on says anything about this attempt.
    nudges->take();
    log::info(TARGET_WSS, "connecting to {}", handles.config->cloud_url);
    Status outcome = Error{"session did not run"};
    try {
      outcome = co_await run_session(handles, env);
    } catch (const std::exception& e) {
      // Nothing a server sends may end the cloud link; an escaped exception
      // is one more failed session.
      outcome = Error{e.what()};
    }
    if (outcome.ok()) {
      log::info(TARGET_WSS, "WSS connection closed cleanly, reconnecting");
      delay = wait_after(delay, SessionOutcome::ClosedCleanly);
    } else {
      const std::string& text = outcome.error().message();
      log::error(TARGET_WSS, "WSS connection failed: {}", text);
      handles.status->set_failed(text);
      delay = wait_after(delay, SessionOutcome::Failed);
    }
    const bool pairing = pairing_window_open(handles.status->pairing_requested(), std::chrono::steady_clock::now());
    if (pairing != pairing_shown) {
      if (pairing) {
        log::info(TARGET_WSS, "Pair with Vemra chosen: trying again every {}s for {} minutes, or until the connector is accepted",
                  PAIRING_RETRY_SECS, PAIRING_WINDOW.count());
      } else {
        log::info(TARGET_WSS, "pairing: back to the usual reconnect schedule");
      }
      pairing_shown = pairing;
    }
    const std::uint64_t wait = wait_before_attempt(delay, pairing);
    log::info(TARGET_WSS, "reconnecting in {}s", wait);
    co_await wait_for_reconnect(*timer, *nudges, std::chrono::steady_clock::now() + std::chrono::seconds{wait});
    delay = next_delay(delay);
  }
}

void run_cloud_link(CloudLinkHandles handles) {
  std::unique_ptr<asio::io_context> session_ctx;
  std::unique_ptr<asio::thread_pool> workers;
  try {
    // The sessions run on this thread alone; heartbeat loops run on a
    // worker of their own, so that their schedule holds while the session's
    // thread cleans a large answer. Neither waits on Tally with a thread.
    session_ctx = std::make_unique<asio::io_context>(1);
    workers = std::make_unique<asio::thread_pool>(1);
  } catch (const std::exception& e) {
    log::error(TARGET_WSS, "building the cloud link's runtime failed: {}", e.what());
    return;
  }
  SessionEnv env = product_env(workers->get_executor());
  env.discover = logging_reachability(std::move(env.discover));
  DiscoverFn discover = env.discover;
  auto nudges = std::make_shared<NetworkNudges>();
  // Without a watcher the loop keeps its plain waits.
  auto watcher = platform::NetworkEvents::start([nudges](std::string reason) { nudges->notify(std::move(reason)); });
  if (!watcher) log::warn(TARGET_WSS, "not watching for network changes: {}", watcher.error().message());
  auto status = handles.status;
  const auto period = handles.config->heartbeat_interval_secs;
  const auto port = handles.config->tally_port;
  asio::co_spawn(*session_ctx, reconnect_loop(std::move(handles), std::move(env), nudges), asio::detached);
  // Discovery between sessions starts once the loop has logged its first
  // "connecting to" (this thread runs its handlers in order), so start-up's
  // lines keep their order whatever Tally answers.
  asio::post(*session_ctx, [ex = workers->get_executor(), status, period, port, discover] {
    asio::co_spawn(ex, offline_discovery_loop(status, period, port, discover), asio::detached);
  });
  for (;;) {
    try {
      session_ctx->run();
      return;  // the loop never completes, so this is not reached
    } catch (const std::exception& e) {
      log::error(TARGET_WSS, "cloud link runtime error: {}", e.what());
    }
  }
}

void spawn_cloud_link(CloudLinkHandles handles) {
  try {
    std::thread thread{[handles = std::move(handles)]() mutable {
      platform::set_thread_name("vemra-wss");
      run_cloud_link(std::move(handles));
    }};
    thread.detach();
  } catch (const std::system_error& e) {
    fatal("spawn WSS thread", e.what());
  }
}

}  // namespace vemra::cloud
