// The cloud session: one WebSocket connection to the cloud service, from the
// opening handshake through the challenge-response authentication to the
// message loop that runs commands and forwards heartbeats.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/command_activity.hpp"
#include "core/result.hpp"
#include "core/shared_status.hpp"
#include "cloud/messages.hpp"
#include "identity/identity.hpp"
#include "store/command_store.hpp"
#include "tally/tally_client.hpp"

namespace vemra::cloud {

inline constexpr std::size_t HEARTBEAT_QUEUE_CAPACITY = 16;

// Connecting, TLS, the WebSocket handshake and authentication together must
// finish within this time, so a peer that stops answering half-way cannot
// hold the cloud link for ever; the session then ends with an error and the
// reconnect loop takes over.
inline constexpr std::chrono::seconds AUTH_TIME_LIMIT{60};
// The largest message read from the cloud service. Commands carry whole XML
// imports, so the limit sits far above any real one; a message beyond it ends
// the session rather than being buffered without bound.
inline constexpr std::uint64_t READ_MESSAGE_LIMIT = 256ull * 1024 * 1024;

// The four records the cloud link shares with the rest of the program.
struct CloudLinkHandles {
  std::shared_ptr<const identity::ConnectorIdentity> identity;
  std::shared_ptr<const Config> config;
  store::StoreHandle store;
  std::shared_ptr<SharedStatus> status;
  // Marked while a command runs, for the updater; none in tests that do not
  // look.
  std::shared_ptr<CommandActivity> activity;
};

// --- Pure pieces -----------------------------------------------------------

// The bytes signed for a nonce: an even number of hex digits (either case, no
// prefix) gives the bytes they spell, first digit high; anything else gives
// the nonce's own UTF-8 bytes.
std::vector<std::uint8_t> challenge_bytes(std::string_view nonce);

// A cloud_url taken apart for connecting.
struct CloudUrl {
  bool tls = false;
  std::string host;         // without brackets for IPv6 literals
  std::string port;         // explicit, or 80 / 443
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query, "/" when empty
  friend bool operator==(const CloudUrl&, const CloudUrl&) = default;
};
Result<CloudUrl> parse_cloud_url(std::string_view url);

// One frame as read during authentication.
enum class FrameKind { Text, Binary, Ping, Pong, Close, Ended };
struct AuthFrame {
  FrameKind kind = FrameKind::Text;
  std::string payload;  // the data, the control payload or the close reason
};

enum class AuthStage { AwaitingChallenge, AwaitingVerdict };

// What the frame read at a stage of authentication leads to: the nonce to
// sign (a challenge while awaiting one), authenticated (auth_ok while
// awaiting the verdict), or the error that ends the session.
struct SignNonce {
  std::string nonce;
};
struct Authenticated {};
using AuthStep = std::variant<SignNonce, Authenticated, Error>;
AuthStep on_auth_frame(AuthStage stage, const AuthFrame& frame);

// What a text frame means once authenticated.
struct RunCommand {
  TallyCommand command;
};
struct IgnoreMessage {};  // a challenge or verdict after authentication
struct SkipFrame {
  std::string error;  // the decode error
};
using LoopAction = std::variant<RunCommand, IgnoreMessage, SkipFrame>;
LoopAction on_text_frame(std::string_view text);

// Which ready source the message loop serves next; `coin` breaks the tie so
// neither source can starve the other.
enum class Source { None, Connection, Heartbeat };
Source pick_source(bool frame_ready, bool heartbeat_ready, bool coin);

// The due time of the n-th heartbeat tick (n = 0 is due at `start`).
std::chrono::steady_clock::time_point tick_due(std::chrono::steady_clock::time_point start,
                                               std::chrono::seconds period, std::uint64_t n);

// --- The heartbeat channel -------------------------------------------------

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

// --- The session -----------------------------------------------------------

// Both are awaited on the caller's executor; each asks Tally through the
// asynchronous exchange, so no thread waits on Tally.
using DiscoverFn =
    std::function<boost::asio::awaitable<Result<std::vector<CompanyInfo>, tally::TallyError>>(std::uint16_t port)>;
using ExecuteFn = std::function<boost::asio::awaitable<CommandResult>(
    const TallyCommand& command, std::uint16_t port, const store::StoreHandle& store)>;

// The outside world of a session. Tests replace the Tally side and shorten
// the limits; the product uses discover_companies, execute_command,
// AUTH_TIME_LIMIT and READ_MESSAGE_LIMIT.
struct SessionEnv {
  // Runs heartbeat_loop, so that its discovery keeps its schedule while the
  // session's thread cleans a large answer.
  boost::asio::any_io_executor workers;
  DiscoverFn discover;
  ExecuteFn execute;
  std::chrono::steady_clock::duration auth_time_limit = AUTH_TIME_LIMIT;
  std::uint64_t read_message_limit = READ_MESSAGE_LIMIT;
};
SessionEnv product_env(boost::asio::any_io_executor workers);

// One session on the calling coroutine's executor, which must be driven by
// a single thread. Completes with a value when the server closed the
// connection, or with the error that ended it.
boost::asio::awaitable<Status> run_session(const CloudLinkHandles& handles, const SessionEnv& env);

// Discovers, records and queues one heartbeat per tick until the channel's
// receiver is gone. Runs on the worker executor.
boost::asio::awaitable<void> heartbeat_loop(std::string connector_id, std::shared_ptr<SharedStatus> status,
                                            std::shared_ptr<HeartbeatChannel> sender, std::uint64_t period_secs,
                                            std::uint16_t tally_port, DiscoverFn discover);

}  // namespace vemra::cloud
