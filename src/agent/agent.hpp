// The legacy local agent: an HTTPS service on 127.0.0.1:9100 for older local
// clients, running on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/router.hpp"
#include "agent/server.hpp"
#include "platform/process.hpp"

namespace vemra::agent {

// Where the product's agent listens, as its messages name it.
inline constexpr std::string_view AGENT_ADDRESS = "127.0.0.1:9100";

// Puts a text in front of the user; the product's shows it in a box titled
// with the product's name (platform::show_notice_detached).
using NoticeSink = std::function<void(std::string_view text)>;

// Where and how the agent runs; the defaults are the product's.
struct AgentOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t bind_port = 9100;
  std::filesystem::path data_dir;           // empty: the connector's data directory
  platform::CommandRunner trust_runner;     // empty: platform::run_command
  TallyHook tally;                          // empty: forward_to_tally
  ServerLimits limits;
  unsigned threads = 0;                     // 0: one per CPU
  // A port refused at start can be free moments later (a connection that a
  // connector which just ended had accepted lingers, which keeps an
  // exclusively bound port refused): binding is tried again, every interval,
  // for this long after the first refusal before the agent gives up.
  std::chrono::milliseconds bind_retry_window = std::chrono::minutes{2};
  std::chrono::milliseconds bind_retry_interval = std::chrono::seconds{1};
  NoticeSink notice;                        // empty: the product's box
  // Called on the agent's thread once it listens, with the port it listens
  // on and a function that stops it (run_agent then returns success once the
  // trust step is done); the function is valid until run_agent returns.
  std::function<void(std::uint16_t port, std::function<void()> stop)> on_listening;
};

// Why the agent does not run in this start.
struct AgentUnavailable {
  std::string reason;       // the failed step and its error, e.g. "server stopped: Address already in use"
  bool port_taken = false;  // another socket holds the agent's port
  std::string holder;       // the program listening there, when the system tells; empty otherwise
};

// What the user is told about it, and the cause that text is about: one
// notice per cause, not one at every start.
struct AgentNotice {
  std::string cause;
  std::string text;
};
AgentNotice agent_notice(std::string_view address, const std::filesystem::path& dir, const AgentUnavailable& why);

// The cause of the last notice shown (AgentNotice::cause), in the data
// directory. A start whose agent listens removes it: a problem that comes
// back after that is shown again.
inline constexpr const char* AGENT_NOTICE_FILE = "agent_notice_shown.txt";

// Starts the detached thread "vemra-agent" that owns the token and the port
// and runs the agent; returns at once. A thread that cannot be created stops
// start-up ("spawn agent thread"). An agent that cannot start is reported
// by run_agent and its thread ends; the rest of the connector goes on.
void spawn_agent(std::string token, std::uint16_t tally_port, AgentOptions options = {});

// The agent itself: certificate, TLS configuration, the port (tried again
// for bind_retry_window while another socket holds it), then serving until
// the process ends. Once it listens, the certificate is registered in the
// user's trust store on a thread of its own, so a question the system asks
// the user never holds the agent up; the agent serves with the certificate
// meanwhile. The agent is optional: when a step fails it prints an
// "[ERROR] " line on standard error, reports it (report_agent_unavailable)
// and returns the error (its text names the step, e.g. "server stopped:
// Address already in use"); it never ends the process. When the port is held
// by the connector of another session on this machine, only a log line says
// so. It returns nothing else.
Status run_agent(std::string token, std::uint16_t tally_port, AgentOptions options = {});

// Tells the user that the agent does not run in this start, and why: an
// error line in the log naming the agent's address at every start, and
// `notice` unless the cause is the one AGENT_NOTICE_FILE in `dir` records
// (which then records this one). The agent is not tried again before the
// next start.
void report_agent_unavailable(const std::filesystem::path& dir, std::string_view address,
                              const AgentUnavailable& why, const NoticeSink& notice);
// The same for the product: the connector's data directory and its box.
void report_agent_unavailable(std::string_view address, std::string_view reason);

// The /tally hook of the product: posts the XML to Tally on the request's
// port with the asynchronous exchange, on the connection's own executor, and
// maps the outcome (200, 503 not reachable, 502 HTTP failure). Cancelling
// closes the exchange's connections.
TallyCancel forward_to_tally(const boost::asio::any_io_executor& executor, const RequestHead& head, TallyCall call,
                             TallyDone done);

}  // namespace vemra::agent
