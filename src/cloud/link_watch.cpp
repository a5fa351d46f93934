// The silence rules of a cloud connection, as plain decisions over times.
#include "cloud/link_watch.hpp"

#include <algorithm>

namespace vemra::cloud {

namespace {

// Periods beyond this would overflow the clock's arithmetic; the heartbeat
// loop caps its own period the same way.
constexpr std::uint64_t k_max_period_secs = std::uint64_t{1} << 30;

std::chrono::seconds effective_period(std::uint64_t secs) {
  if (secs == 0) return LinkWatch::k_default_period;
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(secs, k_max_period_secs))};
}

std::chrono::seconds answer_time_for(std::chrono::seconds period) {
  return std::max(period, LinkWatch::k_min_answer_time);
}

}  // namespace

LinkWatch::LinkWatch(std::uint64_t heartbeat_period_secs, Clock::time_point now)
    : period_(effective_period(heartbeat_period_secs)), answer_time_(answer_time_for(period_)), last_heard_(now) {}

std::chrono::seconds LinkWatch::longest_silence(std::uint64_t heartbeat_period_secs) {
  const std::chrono::seconds period = effective_period(heartbeat_period_secs);
  return period + answer_time_for(period);
}

void LinkWatch::heard(Clock::time_point now) {
  last_heard_ = now;
  ping_sent_.reset();
}

void LinkWatch::pinged(Clock::time_point now) {
  if (!ping_sent_) ping_sent_ = now;
}

LinkWatch::Step LinkWatch::next(Clock::time_point now) const {
  if (ping_sent_) {
    const auto deadline = *ping_sent_ + answer_time_;
    if (now < deadline) return WaitUntil{deadline};
    return Dead{std::chrono::duration_cast<std::chrono::seconds>(now - last_heard_)};
  }
  const auto ping_due = last_heard_ + period_;
  if (now < ping_due) return WaitUntil{ping_due};
  return SendPing{};
}

}  // namespace vemra::cloud
