// The legacy local agent: an HTTPS service on 127.0.0.1:9100 for older local
// clients, running on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/router.hpp"
#include "agent/server.hpp"
#include "platform/process.hpp"

namespace vemra::agent {

// Where the product's agent listens, as its messages name it.
inline constexpr std::string_view AGENT_ADDRESS = "127.0.0.1:9100";

// Where and how the agent runs; the defaults are the product's.
struct AgentOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t bind_port = 9100;
  std::filesystem::path data_dir;           // empty: the connector's data directory
  platform::CommandRunner trust_runner;     // empty: platform::run_command
  TallyHook tally;                          // empty: forward_to_tally
  ServerLimits limits;
  unsigned threads = 0;                     // 0: one per CPU
};

// Starts the detached thread "vemra-agent" that owns the token and the port
// and runs the agent; returns at once. A thread that cannot be created stops
// start-up ("spawn agent thread"). An agent that cannot start is reported
// (report_agent_unavailable) and its thread ends; the rest of the connector
// goes on.
void spawn_agent(std::string token, std::uint16_t tally_port, AgentOptions options = {});

// The agent itself: certificate, trust, TLS configuration, then serving until
// the process ends. The agent is optional: when a step fails it prints an
// "[ERROR] " line on standard error and returns the error (its text names the
// step, e.g. "server stopped: Address already in use"); it never ends the
// process. It returns nothing else.
Status run_agent(std::string token, std::uint16_t tally_port, AgentOptions options = {});

// Tells the user that the agent does not run in this start, and why: an
// error line in the log naming the agent's address, and on Windows a notice.
// The agent is not tried again before the next start.
void report_agent_unavailable(std::string_view address, std::string_view reason);

// The /tally hook of the product: posts the XML to Tally on the request's
// port with the asynchronous exchange, on the connection's own executor, and
// maps the outcome (200, 503 not reachable, 502 HTTP failure). Cancelling
// closes the exchange's connections.
TallyCancel forward_to_tally(const boost::asio::any_io_executor& executor, const RequestHead& head, TallyCall call,
                             TallyDone done);

}  // namespace vemra::agent
