// A deadline for whatever a connection waits for now: one timer, moved from
// step to step, that runs an action (closing the connection's sockets) when
// the current step's due time passes. The action ending the pending
// operation is how a step learns that its time ran out.
//
// It is lazy. Setting a due time that is not earlier than the one the timer
// already waits for costs no timer operation: the pending wait is left
// alone, and when it ends before the current due time it simply waits again
// for the rest. Only a due time earlier than the pending wait's expiry
// re-arms the timer. A keep-alive connection that moves its deadline a few
// times per request (head, body, answer) therefore touches the timer about
// once per idle limit, not at each step; Beast's tcp_stream::expires_after
// cancels and re-arms its timer at every step, which on a busy connection is
// a timer-queue update and a completion through the loop per step.
//
// The pending wait holds only a weak reference to the deadline's state: it
// does not keep the owner alive, and once the Deadline is destroyed the
// action never runs. Header-only, so that every library that makes
// connections can use it, even those built where this layer's library is
// not. Use it from the thread that runs its executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace vemra::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_expiry` runs on `executor` when a due time passes, at most once per
  // due time set.
  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry)
      : state_(std::make_shared<State>(executor, std::move(on_expiry))) {}

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The pending wait ends as cancelled and finds no state left to act on.
  ~Deadline() { cancel(); }

  // The current step must end by `due`; Clock::time_point::max() for never.
  // Clears expired().
  void at(Clock::time_point due) {
    state_->due = due;
    state_->expired = false;
    arm(state_);
  }

  void in(Clock::duration limit) { at(Clock::now() + limit); }

  // No limit for the current step (it has one of its own, or none).
  void never() { at(Clock::time_point::max()); }

  // Stops the pending wait, if any: the action does not run for this step.
  void cancel() {
    State& s = *state_;
    s.due = Clock::time_point::max();
    s.expired = false;
    if (!s.waiting) return;
    s.waiting = false;
    ++s.generation;
    s.timer.cancel();
  }

  // Whether the action ran for the due time last set.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry)
        : timer(executor), action(std::move(on_expiry)) {}
    boost::asio::steady_timer timer;
    std::function<void()> action;
    Clock::time_point due = Clock::time_point::max();
    bool waiting = false;          // the timer has a wait pending
    bool expired = false;          // the action ran for `due`
    std::uint64_t generation = 0;  // of the pending wait; older ones are stale
  };

  static void arm(const std::shared_ptr<State>& state) {
    State& s = *state;
    // A wait that ends no later than the new due time stays; when it ends
    // early it waits again.
    if (s.waiting && s.timer.expiry() <= s.due) return;
    // No limit: nothing to wait for until one is set.
    if (s.due == Clock::time_point::max()) return;
    s.timer.expires_at(s.due);  // a pending wait ends as superseded
    s.waiting = true;
    s.timer.async_wait(
        [weak = std::weak_ptr<State>{state}, generation = ++s.generation](boost::system::error_code ec) {
          const auto state = weak.lock();
          if (!state || generation != state->generation) return;
          state->waiting = false;
          if (ec) return;
          if (Clock::now() < state->due) return arm(state);
          state->expired = true;
          state->action();
        });
  }

  std::shared_ptr<State> state_;
};

}  // namespace vemra::net
