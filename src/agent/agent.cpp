// The agent thread: its runtime, its start-up steps, and what happens when
// one of them fails.
#include "agent/agent.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "core/vendor.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/notice.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "platform/trust_store.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;

void product_notice(std::string_view text) { platform::show_notice_detached(PRODUCT_NAME, text); }

// Whether the connector of another session on this machine (on Windows
// another user's, or this user's in another session) holds the port: then
// that session has the service, and nothing is wrong in this one.
bool held_by_other_session(const net::ip::tcp::endpoint& endpoint, std::string_view holder) {
  if (holder.empty() || !ascii_iequals(holder, utf8_of(platform::current_executable().filename()))) return false;
  const auto owner = platform::listener_owner(endpoint);
  return owner == platform::ListenerOwner::other_session || owner == platform::ListenerOwner::other_user;
}

// The doctor, installed beside the connector, which can ask the trust
// question again.
std::filesystem::path doctor_beside_us() {
  const auto self = platform::current_executable();
  return self.parent_path() / ("vemra-tally-doctor" + self.extension().string());
}

// Registers the certificate in the user's trust store, after the agent
// listens. A refusal is recorded by the trust step and not asked again; the
// user is told once how to be asked again.

void ask_for_trust(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::string& addr,
                   const platform::CommandRunner& run, const NoticeSink& notice) {
  try {
    const auto warning = trust_agent_certificate(dir, cert, run, std::cout, std::cerr);
    if (!warning) return;
    log::warn(log::TARGET_AGENT, "{}", *warning);
    notice(fmt::format("The certificate of the local HTTPS service on {} was not added to the {}:\n\n{}\n\n"
                       "Browsers will warn about that service; the connection to Vemra AI is not affected. The "
                       "connector does not ask again by itself. To be asked again, run\n"
                       "\"{}\" --trust-agent-certificate\n"
                       "(for example from a Command Prompt), or delete the file\n{}\nand start the connector again.",
                       addr, platform::user_trust_store_name(), *warning, utf8_of(doctor_beside_us()),
                       utf8_of(dir / TRUST_REFUSED_FILE)));
  } catch (...) {
    // Out of memory while reporting: the agent serves on regardless.
  }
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

AgentNotice agent_notice(std::string_view address, const std::filesystem::path& dir, const AgentUnavailable& why) {
  if (why.port_taken) {
    const std::string port{address.substr(address.rfind(':') + 1)};
    const std::string program = why.holder.empty() ? std::string{"Another program"} : "Another program (" + why.holder + ")";
    return {"port taken: " + why.holder,
            fmt::format("{} already uses port {} on this computer, so the connector's local HTTPS service for "
                        "older programs ({}) could not start.\n\nThe connection to Vemra AI is not affected.\n\n"
                        "If no older program on this computer needs that service, turn it off with the line\n"
                        "legacy_https = false\nin the settings file {}; the connector then leaves port {} alone.",
                        program, port, address, utf8_of(dir / "config.toml"), port)};
  }
  return {why.reason,
          fmt::format("The local HTTPS service on {} could not start:\n\n{}\n\nThe connection to Vemra AI works as "
                      "before; older local programs that use this service cannot reach Tally until the connector is "
                      "started again with the problem fixed.",
                      address, why.reason)};
}

void report_agent_unavailable(const std::filesystem::path& dir, std::string_view address,
                              const AgentUnavailable& why, const NoticeSink& notice) {
  log::error(log::TARGET_AGENT,
             "the legacy HTTPS agent on {} does not run: {}; the connector goes on without it until its next start",
             address, why.reason);
  const AgentNotice told = agent_notice(address, dir, why);
  const auto record = dir / AGENT_NOTICE_FILE;
  if (auto last = platform::read_file(record); last && *last == told.cause) return;
  notice(told.text);
  // A record that cannot be written shows the notice again next time.
  (void)platform::write_private_file(record, told.cause);
}

void report_agent_unavailable(std::string_view address, std::string_view reason) {
  report_agent_unavailable(data_dir(), address, AgentUnavailable{std::string{reason}, false, {}}, product_notice);
}

Status run_agent(std::string token, std::uint16_t tally_port, AgentOptions options) {
  const std::filesystem::path dir = options.data_dir.empty() ? data_dir() : options.data_dir;
  const std::string addr = address_of(options);
  const NoticeSink notice = options.notice ? options.notice : NoticeSink{product_notice};
  const auto fail = [&](std::string reason, bool port_taken = false, std::string holder = {}) -> Status {
    AgentUnavailable why{std::move(reason), port_taken, std::move(holder)};
    std::cout.flush();
    std::cerr << "[ERROR] " << why.reason << "\n" << std::flush;
    report_agent_unavailable(dir, addr, why, notice);
    return Error{std::move(why.reason)};
  };

  auto paths = ensure_agent_certificate(dir, std::cout);
  if (!paths) return fail("cert setup: " + paths.error().message());
  auto tls = load_tls_config(paths->cert, paths->key);
  if (!tls) return fail("load TLS config: " + tls.error().message());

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
    return fail(std::string{"async runtime failed to build: "} + e.what());
  }

  AgentServer server{contexts, std::move(tls).value(), std::move(state),
                     options.tally ? options.tally : forward_to_tally, options.limits};

  boost::system::error_code ec;
  const auto ip = net::ip::make_address(options.bind_address, ec);
  if (ec) return fail("server stopped: " + ec.message());
  const net::ip::tcp::endpoint endpoint{ip, options.bind_port};
  const auto deadline = std::chrono::steady_clock::now() + options.bind_retry_window;
  bool waiting = false;
  while ((ec = server.listen(endpoint))) {
    if (ec != net::error::address_in_use && ec != net::error::access_denied) {
      return fail("server stopped: " + ec.message());
    }
    const std::string holder = platform::listener_program(endpoint);
    if (held_by_other_session(endpoint, holder)) {
      std::cout.flush();
      std::cerr << "[ERROR] server stopped: " << ec.message() << "\n" << std::flush;
      log::info(log::TARGET_AGENT,
                "the legacy HTTPS agent does not run in this session: {} is served by the connector ({}) of another "
                "session on this computer",
                addr, holder);
      return Error{"server stopped: " + ec.message()};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("server stopped: " + ec.message(), true, holder);
    if (!waiting) {
      waiting = true;
      log::warn(log::TARGET_AGENT, "the legacy HTTPS agent's address {} is in use{}: {}; trying again for up to {} s",
                addr, holder.empty() ? std::string{} : " by " + holder, ec.message(),
                std::chrono::duration_cast<std::chrono::seconds>(options.bind_retry_window).count());
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(options.bind_retry_interval,
                                                                             deadline - now));
  }

  // Said once the port is bound, since binding can still fail; with the
  // port the system chose when asked for any.
  const std::string bound = options.bind_address + ":" + std::to_string(server.port());
  std::cout << "[OK]   HTTPS agent listening on https://" << bound << "\n" << std::flush;
  log::info(log::TARGET_AGENT, "HTTPS agent listening on https://{}", bound);
  // The problem that an earlier start reported is gone.
  std::error_code removed;
  std::filesystem::remove(dir / AGENT_NOTICE_FILE, removed);

  std::vector<std::thread> workers;
  std::thread trust;
  const auto stop_workers = [&] {
    for (auto& loop : loops) loop->stop();
    for (auto& worker : workers) worker.join();
    // Waits for the user's answer, if the system still asks: the agent is
    // over by now, and the thread must not outlive what it reports to.
    if (trust.joinable()) trust.join();
  };
  std::atomic<bool> stop_requested{false};
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([loop = loops[i].get()] { serve(*loop); });
    // The system may ask the user before it trusts the certificate, and the
    // question can wait unseen behind other windows: asked apart from the
    // agent, which serves with the certificate meanwhile.
    if (options.on_listening) {
      options.on_listening(server.port(), [&] {
        stop_requested = true;
        for (auto& loop : loops) loop->stop();
      });
    }
    trust = std::thread{[&dir, &paths, &addr, &notice,
                         run = options.trust_runner ? options.trust_runner
                                                    : platform::CommandRunner{platform::run_command}] {
      ask_for_trust(dir, paths->cert, addr, run, notice);
    }};
  } catch (const std::exception& e) {
    stop_workers();
    return fail(std::string{"async runtime failed to build: "} + e.what());
  }
  serve(*loops.front());
  stop_workers();
  if (stop_requested) return Unit{};
  // Only reachable if every connection and the listener are gone.
  return fail("server stopped: the listener ended");
}

void spawn_agent(std::string token, std::uint16_t tally_port, AgentOptions options) {
  try {
    std::thread{[token = std::move(token), tally_port, options = std::move(options)]() mutable {
      platform::set_thread_name("vemra-agent");
      // A failure is reported by run_agent; the thread just ends.
      (void)run_agent(std::move(token), tally_port, std::move(options));
    }}.detach();
  } catch (const std::system_error& e) {
    fatal("spawn agent thread", e.what());
  }
}

}  // namespace vemra::agent
