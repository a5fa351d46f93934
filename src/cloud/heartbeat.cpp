#include "cloud/heartbeat.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "cloud/messages.hpp"

namespace vemra::cloud {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

std::chrono::steady_clock::time_point tick_due(std::chrono::steady_clock::time_point start,
                                               std::chrono::seconds period, std::uint64_t n) {
  return start + period * static_cast<std::int64_t>(n);
}

HeartbeatChannel::Push HeartbeatChannel::try_push(std::string& text, std::function<void()> on_space) {
  std::function<void()> notify;
  {
    std::lock_guard lock{mu_};
    if (receiver_closed_) return Push::Closed;
    if (items_.size() >= capacity_) {
      on_space_ = std::move(on_space);
      return Push::Full;
    }
    items_.push_back(std::move(text));
    notify = on_item_;
  }
  if (notify) notify();
  return Push::Queued;
}

void HeartbeatChannel::close_sender() {
  std::function<void()> notify;
  {
    std::lock_guard lock{mu_};
    sender_closed_ = true;
    notify = on_item_;
  }
  if (notify) notify();
}

std::optional<std::string> HeartbeatChannel::try_pop() {
  std::function<void()> notify;
  std::optional<std::string> out;
  {
    std::lock_guard lock{mu_};
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
    notify = std::exchange(on_space_, nullptr);
  }
  if (notify) notify();
  return out;
}

bool HeartbeatChannel::ready() const {
  std::lock_guard lock{mu_};
  return !items_.empty();
}

bool HeartbeatChannel::sender_gone() const {
  std::lock_guard lock{mu_};
  return sender_closed_ && items_.empty();
}

void HeartbeatChannel::set_receiver_callback(std::function<void()> cb) {
  std::lock_guard lock{mu_};
  on_item_ = std::move(cb);
}

void HeartbeatChannel::close_receiver() {
  std::function<void()> notify;
  {
    std::lock_guard lock{mu_};
    receiver_closed_ = true;
    items_.clear();
    on_item_ = nullptr;
    notify = std::exchange(on_space_, nullptr);
  }
  if (notify) notify();
}

std::size_t HeartbeatChannel::size() const {
  std::lock_guard lock{mu_};
  return items_.size();
}

awaitable<void> heartbeat_loop(std::string connector_id, std::shared_ptr<SharedStatus> status,
                               std::shared_ptr<HeartbeatChannel> sender, std::uint64_t period_secs,
                               std::uint16_t tally_port, DiscoverFn discover) {
  // The loop owns the only sending end; whatever way it ends, the session
  // learns that no more heartbeats will come.
  struct SenderGuard {
    std::shared_ptr<HeartbeatChannel> ch;
    ~SenderGuard() { ch->close_sender(); }
  } guard{sender};
  if (period_secs == 0) co_return;  // a zero period cannot drive a timer
  const auto period = std::chrono::seconds{static_cast<std::int64_t>(std::min<std::uint64_t>(period_secs, 1u << 30))};

  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  const auto start = std::chrono::steady_clock::now();
  boost::beast::error_code ec;
  for (std::uint64_t n = 0;; ++n) {
    // Ticks fall on multiples of the period from the start; ticks missed
    // while held up come due at once, back to back, until caught up.
    timer->expires_at(tick_due(start, period, n));
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));

    auto discovered = co_await discover(tally_port);
    const bool online = discovered.ok();
    std::vector<CompanyInfo> companies = online ? std::move(discovered).value() : std::vector<CompanyInfo>{};
    status->set_discovery(online, companies);
    std::string text = encode_client_message(Heartbeat{connector_id, online, std::move(companies), 0});

    for (;;) {
      // Wakes this coroutine (on its own strand, so the wake cannot run
      // before the wait below has started) once a slot frees up.
      auto space = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      const auto pushed = sender->try_push(text, [space, ex] { asio::post(ex, [space] { space->cancel(); }); });
      if (pushed == HeartbeatChannel::Push::Queued) break;
      if (pushed == HeartbeatChannel::Push::Closed) co_return;
      co_await space->async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
}

}  // namespace vemra::cloud
