// The agent thread: its runtime, start-up steps and fatal endings.
#include "agent/agent.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "agent/cert.hpp"
#include "agent/tls.hpp"
#include "config/data_dir.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "tally/tally_client.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;

[[noreturn]] void agent_fatal(std::string_view what, std::string_view error) {
  std::cout.flush();
  std::cerr << "[FATAL] " << what << error << "\n" << std::flush;
  log::flush();
  std::_Exit(1);
}

}  // namespace

Response call_tally(const RequestHead& head, TallyCall call) {
  const tally::TallyClient client;
  auto result = client.post_xml(call.xml, call.port);
  if (result) return tally_ok(head, std::move(result).value());
  const auto& err = result.error();
  return tally_failed(head, err.kind() == tally::TallyError::Kind::NotReachable ? 503 : 502, err.message());
}

void run_agent(std::string token, std::uint16_t tally_port, AgentOptions options) {
  const std::filesystem::path dir = options.data_dir.empty() ? data_dir() : options.data_dir;

  // The certificate steps block this thread only; the agent listens after them.
  auto paths = ensure_agent_certificate(dir, std::cout);
  if (!paths) agent_fatal("cert setup: ", paths.error().message());
  trust_agent_certificate(dir, paths->cert,
                          options.trust_runner ? options.trust_runner : platform::CommandRunner{platform::run_command},
                          std::cout, std::cerr);

  auto tls = load_tls_config(paths->cert, paths->key);
  if (!tls) agent_fatal("load TLS config: ", tls.error().message());

  AgentState state{std::make_shared<const std::string>(std::move(token)), tally_port};

  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::optional<net::io_context> ioc;
  try {
    ioc.emplace(static_cast<int>(threads));
  } catch (const std::exception& e) {
    agent_fatal("async runtime failed to build: ", e.what());
  }

  AgentServer server{*ioc, std::move(tls).value(), std::move(state), options.tally ? options.tally : call_tally,
                     options.limits};

  const std::string addr = options.bind_address + ":" + std::to_string(options.bind_port);
  std::cout << "[OK]   HTTPS agent listening on https://" << addr << "\n" << std::flush;

  boost::system::error_code ec;
  const auto ip = net::ip::make_address(options.bind_address, ec);
  if (!ec) ec = server.listen({ip, options.bind_port});
  if (ec) agent_fatal("server stopped: ", ec.message());

  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { ioc->run(); });
  } catch (const std::exception& e) {
    agent_fatal("async runtime failed to build: ", e.what());
  }
  ioc->run();
  // Only reachable if every connection and the listener are gone.
  agent_fatal("server stopped: ", "the listener ended");
}

void spawn_agent(std::string token, std::uint16_t tally_port, AgentOptions options) {
  try {
    std::thread{[token = std::move(token), tally_port, options = std::move(options)]() mutable {
      platform::set_thread_name("vemra-agent");
      run_agent(std::move(token), tally_port, std::move(options));
    }}.detach();
  } catch (const std::system_error& e) {
    fatal("spawn agent thread", e.what());
  }
}

}  // namespace vemra::agent
