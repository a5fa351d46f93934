// The legacy local agent: an HTTPS service on 127.0.0.1:9100 for older local
// clients, running on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "agent/router.hpp"
#include "agent/server.hpp"
#include "platform/process.hpp"

namespace vemra::agent {

// Where and how the agent runs; the defaults are the product's.
struct AgentOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t bind_port = 9100;
  std::filesystem::path data_dir;           // empty: the connector's data directory
  platform::CommandRunner trust_runner;     // empty: platform::run_command
  TallyHook tally;                          // empty: TallyClient on the request's port
  ServerLimits limits;
  unsigned threads = 0;                     // 0: one per CPU
};

// Starts the detached thread "vemra-agent" that owns the token and the port
// and runs the agent; returns at once. A thread that cannot be created stops
// start-up ("spawn agent thread").
void spawn_agent(std::string token, std::uint16_t tally_port, AgentOptions options = {});

// The agent itself: certificate, trust, TLS configuration, then serving until
// the process ends. Fatal problems print a "[FATAL] " line and end the whole
// process with exit code 1. Never returns otherwise.
[[noreturn]] void run_agent(std::string token, std::uint16_t tally_port, AgentOptions options = {});

// The /tally hook of the product: posts the XML to Tally with TallyClient and
// maps the outcome (200, 503 not reachable, 502 HTTP failure).
Response call_tally(const RequestHead& head, TallyCall call);

}  // namespace vemra::agent
