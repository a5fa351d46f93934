// Runs the agent exactly as the connector does, but on a chosen port and data
// directory, so tests can drive it from outside and see its console lines and
// exit code.
//   agent_runner --data-dir D --port P --tally-port T [--handshake-ms N]
//                [--idle-ms N] [--body-ms N] [--drain-ms N] [--drain-bytes N]
//                [--max-connections N] [--threads N] [--log LEVEL]
//                [--tally-fault throw] [--bind-retry-ms N]
// --log writes connector.log in the data directory, as the connector does.
// --tally-fault throw: a /tally call whose XML holds <THROW/> fails the way
// an allocation that fails midway does, with a handler of the call throwing
// std::bad_alloc on the connection's loop; other calls go to Tally.
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "agent/agent.hpp"
#include "agent/auth.hpp"
#include "log/log.hpp"

int main(int argc, char** argv) {
  using namespace vemra::agent;
  AgentOptions options;
  std::uint16_t tally_port = 9000;
  std::optional<std::string> log_level;
  std::string fault;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--data-dir") options.data_dir = value;
    else if (key == "--port") options.bind_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (key == "--tally-port") tally_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (key == "--handshake-ms") options.limits.handshake = std::chrono::milliseconds{std::stol(value)};
    else if (key == "--idle-ms") options.limits.idle = std::chrono::milliseconds{std::stol(value)};
    else if (key == "--body-ms") options.limits.body = std::chrono::milliseconds{std::stol(value)};
    else if (key == "--drain-ms") options.limits.drain_time = std::chrono::milliseconds{std::stol(value)};
    else if (key == "--drain-bytes") options.limits.drain_bytes = std::stoull(value);
    else if (key == "--max-connections") options.limits.max_connections = std::stoull(value);
    else if (key == "--bind-retry-ms") options.bind_retry_window = std::chrono::milliseconds{std::stol(value)};
    else if (key == "--threads") options.threads = static_cast<unsigned>(std::stoul(value));
    else if (key == "--log") log_level = value;
    else if (key == "--tally-fault") fault = value;
    else {
      std::cerr << "unknown option " << key << "\n";
      return 2;
    }
  }
  vemra::log::LogGuard log_guard;
  if (log_level) {
    auto guard = vemra::log::init_logging(options.data_dir, *log_level, false);
    if (!guard) {
      std::cerr << "log: " << guard.error().message() << "\n";
      return 2;
    }
    log_guard = std::move(guard).value();
  }
  if (fault == "throw") {
    options.tally = [](const boost::asio::any_io_executor& executor, const RequestHead& head, TallyCall call,
                       TallyDone done) -> TallyCancel {
      if (call.xml.find("<THROW/>") == std::string::npos) {
        return forward_to_tally(executor, head, std::move(call), std::move(done));
      }
      boost::asio::post(executor, [done = std::move(done)] { throw std::bad_alloc{}; });
      return {};
    };
  } else if (!fault.empty()) {
    std::cerr << "unknown fault " << fault << "\n";
    return 2;
  }
  auto token = load_or_create_token(options.data_dir, std::cout);
  if (!token) {
    std::cerr << "token: " << token.error().message() << "\n";
    return 2;
  }
  // The agent has already printed its "[ERROR] " line.
  return run_agent(std::move(token).value(), tally_port, std::move(options)) ? 0 : 1;
}
