// Heartbeats: the channel that carries them, ready encoded, from the worker
// that discovers Tally's companies to the session, and the worker's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "cloud/session_env.hpp"
#include "core/shared_status.hpp"

namespace vemra::cloud {

inline constexpr std::size_t HEARTBEAT_QUEUE_CAPACITY = 16;

// The due time of the n-th heartbeat tick (n = 0 is due at `start`).
std::chrono::steady_clock::time_point tick_due(std::chrono::steady_clock::time_point start,
                                               std::chrono::seconds period, std::uint64_t n);

// A bounded FIFO of ready-encoded heartbeat texts with one sender and one
// receiver on different threads. Neither side blocks a thread: a side that
// must wait registers a callback that the other side calls (outside the
// lock) when there is something to do.
class HeartbeatChannel {
 public:
  explicit HeartbeatChannel(std::size_t capacity = HEARTBEAT_QUEUE_CAPACITY) : capacity_(capacity) {}

  enum class Push { Queued, Full, Closed };
  // Queues `text` (moved from only when Queued). When Full, `on_space` is kept
  // and called once when a slot frees up or the receiver goes away.
  Push try_push(std::string& text, std::function<void()> on_space);
  // The sender is gone; the receiver's callback is called.
  void close_sender();

  std::optional<std::string> try_pop();
  bool ready() const;         // an item is waiting
  bool sender_gone() const;   // no item will ever come again
  // Called (from the sender's thread) after each push and on close_sender.
  void set_receiver_callback(std::function<void()> cb);
  // The receiver is gone; a waiting sender's callback is called.
  void close_receiver();

  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::function<void()> on_space_;
  std::function<void()> on_item_;
};

// Discovers, records and queues one heartbeat per tick until the channel's
// receiver is gone. Runs on the worker executor.
boost::asio::awaitable<void> heartbeat_loop(std::string connector_id, std::shared_ptr<SharedStatus> status,
                                            std::shared_ptr<HeartbeatChannel> sender, std::uint64_t period_secs,
                                            std::uint16_t tally_port, DiscoverFn discover);

}  // namespace vemra::cloud
