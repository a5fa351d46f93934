// The agent thread: its runtime, its start-up steps, and what happens when
// one of them fails.
#include "agent/agent.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/cert.hpp"
#include "agent/tls.hpp"
#include "config/data_dir.hpp"
#include "log/fatal.hpp"
#include "core/vendor.hpp"
#include "log/log.hpp"
#include "platform/notice.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;

// The agent's own start-up problems: an "[ERROR] " line on standard error,
// and the returned error for the caller to report.
Error agent_failed(std::string_view what, std::string_view error) {
  std::string text{what};
  text += error;
  std::cout.flush();
  std::cerr << "[ERROR] " << text << "\n" << std::flush;
  return Error{std::move(text)};
}

std::string address_of(const AgentOptions& options) {
  return options.bind_address + ":" + std::to_string(options.bind_port);
}

void report_handler_failure(const char* what) noexcept {
  try {
    log::error(log::TARGET_AGENT, "a handler of the HTTPS agent failed ({}); the agent goes on serving", what);
  } catch (...) {
    // Not even the log line fits: serving goes on regardless.
  }
}

// Runs one of the agent's event loops until it has no more work. A handler
// that throws (an allocation that failed while serving one client) takes
// only what it held with it, its connection at most: the failure is logged
// and the loop goes on with everyone else. Asio lets run() be called again
// after a handler has thrown.
void serve(net::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      report_handler_failure(e.what());
    } catch (...) {
      report_handler_failure("unknown exception");
    }
  }
}

}  // namespace

TallyCancel forward_to_tally(const net::any_io_executor& executor, const RequestHead& head, TallyCall call,
                             TallyDone done) {
  auto cancel = std::make_shared<tally::ExchangeCancel>();
  tally::async_post_xml(executor, std::move(call.xml), call.port, tally::TallyLimits{},
                        tally::ExchangeOptions{.recent_localhost = true, .cancel = cancel},
                        [done = std::move(done)](boost::system::error_code ec, tally::TallyOutcome result) {
                          if (ec) return;  // cancelled: the client is gone
                          if (result) return done(tally_ok(std::move(result).value()));
                          const auto& err = result.error();
                          done(tally_failed(err.kind() == tally::TallyError::Kind::NotReachable ? 503 : 502,
                                            err.message()));
                        });
  return [cancel] { cancel->cancel(); };
}

void report_agent_unavailable(std::string_view address, std::string_view reason) {
  log::error(log::TARGET_AGENT,
             "the legacy HTTPS agent on {} does not run: {}; the connector goes on without it until its next start",
             address, reason);
  platform::show_notice_detached(
      PRODUCT_NAME,
      fmt::format("The local HTTPS service on {} could not start:\n\n{}\n\nThe connection to Vemra AI works as "
                  "before; older local programs that use this service cannot reach Tally until the connector is "
                  "started again with the problem fixed.",
                  address, reason));
}

Status run_agent(std::string token, std::uint16_t tally_port, AgentOptions options) {
  const std::filesystem::path dir = options.data_dir.empty() ? data_dir() : options.data_dir;

  // The certificate steps block this thread only; the agent listens after them.
  auto paths = ensure_agent_certificate(dir, std::cout);
  if (!paths) return agent_failed("cert setup: ", paths.error().message());
  const auto warning = trust_agent_certificate(
      dir, paths->cert, options.trust_runner ? options.trust_runner : platform::CommandRunner{platform::run_command},
      std::cout, std::cerr);
  if (warning) {
    // The agent works, but browsers will warn: the user may want to allow
    // the certificate next time.
    log::warn(log::TARGET_AGENT, "{}", *warning);
    platform::show_notice_detached(
        PRODUCT_NAME, fmt::format("The certificate of the local HTTPS service on {} is not trusted:\n\n{}\n\n"
                                  "Browsers will warn about it. Delete cert_trusted.flag in the data folder (if "
                                  "it is there) and start the connector again to be asked once more.",
                                  address_of(options), *warning));
  }

  auto tls = load_tls_config(paths->cert, paths->key);
  if (!tls) return agent_failed("load TLS config: ", tls.error().message());

  AgentState state{std::make_shared<const std::string>(std::move(token)), tally_port};

  // One event loop per thread, each connection on one of them: a request's
  // TLS, its Tally call and its answer all run on the same thread, with no
  // hand-over between threads.
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::io_context*> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
      contexts.push_back(loops.back().get());
      // The first loop runs while the listener or a connection does; the
      // others wait for connections.
      if (i > 0) keep_running.push_back(net::make_work_guard(*loops.back()));
    }
  } catch (const std::exception& e) {
    return agent_failed("async runtime failed to build: ", e.what());
  }

  AgentServer server{contexts, std::move(tls).value(), std::move(state),
                     options.tally ? options.tally : forward_to_tally, options.limits};

  boost::system::error_code ec;
  const auto ip = net::ip::make_address(options.bind_address, ec);
  if (!ec) ec = server.listen({ip, options.bind_port});
  if (ec) return agent_failed("server stopped: ", ec.message());

  // Said once the port is bound, since binding can still fail.
  const std::string addr = address_of(options);
  std::cout << "[OK]   HTTPS agent listening on https://" << addr << "\n" << std::flush;
  log::info(log::TARGET_AGENT, "HTTPS agent listening on https://{}", addr);

  std::vector<std::thread> workers;
  const auto stop_workers = [&] {
    for (auto& loop : loops) loop->stop();
    for (auto& worker : workers) worker.join();
  };
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([loop = loops[i].get()] { serve(*loop); });
  } catch (const std::exception& e) {
    stop_workers();
    return agent_failed("async runtime failed to build: ", e.what());
  }
  serve(*loops.front());
  stop_workers();
  // Only reachable if every connection and the listener are gone.
  return agent_failed("server stopped: ", "the listener ended");
}

void spawn_agent(std::string token, std::uint16_t tally_port, AgentOptions options) {
  try {
    std::thread{[token = std::move(token), tally_port, options = std::move(options)]() mutable {
      platform::set_thread_name("vemra-agent");
      const std::string address = address_of(options);
      if (auto ran = run_agent(std::move(token), tally_port, std::move(options)); !ran) {
        report_agent_unavailable(address, ran.error().message());
      }
    }}.detach();
  } catch (const std::system_error& e) {
    fatal("spawn agent thread", e.what());
  }
}

}  // namespace vemra::agent
