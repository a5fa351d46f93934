// Noticing a cloud connection that died without a close: a laptop that
// slept, a NAT or firewall that forgot the flow, a route that went black.
// Reads then never complete and writes vanish into the kernel's buffer, so
// only silence tells. The cloud service sends nothing unasked between
// commands, so after one heartbeat period of silence the connection sends a
// WebSocket ping, which every conforming peer answers; when nothing at all
// has arrived a while after that ping, the connection is taken for dead.
// With period P the verdict falls at most 2P + 15 s after the last thing
// heard (P + max(P, 15 s)), 75 s at the default 30 s heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace vemra::cloud {

class LinkWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The shortest time a ping is given to be answered, for short periods.
  static constexpr std::chrono::seconds k_min_answer_time{15};
  // The period used when heartbeats are switched off (period 0).
  static constexpr std::chrono::seconds k_default_period{30};

  LinkWatch(std::uint64_t heartbeat_period_secs, Clock::time_point now);

  // Anything arrived from the peer: part of a message, a whole one, a ping,
  // a pong or a close.
  void heard(Clock::time_point now);
  // Reading resumes after a pause of the connection's own making (a command
  // ran and its result went out): what was not read meanwhile says nothing
  // about the peer, so the silence counts from now.
  void resume(Clock::time_point now) { heard(now); }
  void pinged(Clock::time_point now);

  struct WaitUntil {
    Clock::time_point when;
  };
  struct SendPing {};
  struct Dead {
    std::chrono::seconds silent;  // since anything was last heard
  };
  using Step = std::variant<WaitUntil, SendPing, Dead>;
  Step next(Clock::time_point now) const;

  // How long a connection with this heartbeat period may go without
  // hearing anything before it is taken for dead: the period plus the
  // time a ping is given.
  static std::chrono::seconds longest_silence(std::uint64_t heartbeat_period_secs);

  std::chrono::seconds period() const { return period_; }
  std::chrono::seconds answer_time() const { return answer_time_; }

 private:
  std::chrono::seconds period_;
  std::chrono::seconds answer_time_;
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> ping_sent_;  // the unanswered ping, if any
};

}  // namespace vemra::cloud
