// When the updater looks at the feed: a few minutes after start, so that
// start-up stays quick, then once a day with an hour of random spread either
// way (so installations do not all ask at once), and never while a cloud
// command runs. A value type over injected times and random numbers; the
// loop asks it what to do next.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>

namespace vemra::update {

inline constexpr std::chrono::seconds FIRST_CHECK_EARLIEST{2 * 60};
inline constexpr std::chrono::seconds FIRST_CHECK_LATEST{5 * 60};
inline constexpr std::chrono::seconds CHECK_PERIOD{24 * 60 * 60};
inline constexpr std::chrono::seconds CHECK_SPREAD{60 * 60};
// How often a check that is due looks again whether the command has ended.
inline constexpr std::chrono::seconds BUSY_RECHECK{15};

// FIRST_CHECK_EARLIEST..FIRST_CHECK_LATEST, spread by `random`.
std::chrono::seconds first_check_delay(std::uint64_t random);
// CHECK_PERIOD - CHECK_SPREAD .. CHECK_PERIOD + CHECK_SPREAD, spread by `random`.
std::chrono::seconds next_check_delay(std::uint64_t random);

class CheckSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  struct WaitUntil {
    Clock::time_point when;
  };
  struct CheckNow {};
  using Step = std::variant<WaitUntil, CheckNow>;

  // The program started at `start`.
  CheckSchedule(Clock::time_point start, std::uint64_t random) : due_(start + first_check_delay(random)) {}
  // The first check at a given time instead.
  static CheckSchedule first_at(Clock::time_point due) {
    CheckSchedule s{due, 0};
    s.due_ = due;
    return s;
  }

  // What to do at `now`: wait for the due time, wait while a command runs,
  // or check.
  Step next(Clock::time_point now, bool command_running) const;
  // A check ended at `now` (whatever its outcome); the next is a day away.
  void checked(Clock::time_point now, std::uint64_t random) { due_ = now + next_check_delay(random); }

  Clock::time_point due() const { return due_; }

 private:
  Clock::time_point due_;
};

}  // namespace vemra::update
