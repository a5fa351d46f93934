// What a cloud session works with: the records it shares with the rest of
// the program, and its outside world (the Tally side, the worker threads,
// its limits), which tests replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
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

}  // namespace vemra::cloud
