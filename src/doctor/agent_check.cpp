// The agent check: a connect probe, then /health over HTTPS with the
// connector's cert.pem as the only trusted certificate (OpenSSL through
// Beast, as the agent itself serves it).
#include "doctor/agent_check.hpp"

#include <memory>
#include <system_error>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/x509_vfy.h>

#include "agent/router.hpp"
#include "net/tls.hpp"
#include "core/utf8_path.hpp"
#include "doctor/fixes.hpp"
#include "platform/tcp_probe.hpp"

namespace vemra::doctor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<HealthAnswer> get_health(beast::ssl_stream<beast::tcp_stream>& stream, std::uint16_t port,
                                        std::chrono::milliseconds limit) {
  beast::error_code ec;
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(limit);
  const asio::ip::tcp::endpoint agent{asio::ip::address_v4::loopback(), port};
  co_await tcp.async_connect(agent, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HealthAnswer{HealthAnswer::Kind::Failed, ec.message()};
  if (auto e = net::prepare_tls(stream.native_handle(), "127.0.0.1")) {
    co_return HealthAnswer{HealthAnswer::Kind::Failed, e.message()};
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const long verified = SSL_get_verify_result(stream.native_handle());
    if (verified != X509_V_OK) {
      co_return HealthAnswer{HealthAnswer::Kind::Untrusted, X509_verify_cert_error_string(verified)};
    }
    co_return HealthAnswer{HealthAnswer::Kind::Failed, "no TLS: " + ec.message()};
  }
  http::request<http::empty_body> request{http::verb::get, "/health", 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HealthAnswer{HealthAnswer::Kind::Failed, ec.message()};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // /health is a few bytes; a holder that sends without end is cut off.
  parser.body_limit(65536);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return HealthAnswer{HealthAnswer::Kind::Failed, "reading /health: " + ec.message()};
  co_return judge_health(parser.get().result_int(), parser.get().body());
}

HealthAnswer ask_health(const AgentInputs& in, const std::filesystem::path& cert) {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  beast::error_code ec;
  ctx.load_verify_file(utf8_of(cert), ec);
  if (ec) return {HealthAnswer::Kind::Failed, fmt::format("cert.pem cannot be loaded: {}", ec.message())};
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream{ioc, ctx};
  HealthAnswer answer;
  asio::co_spawn(ioc, get_health(stream, in.port, in.limit), [&](std::exception_ptr e, HealthAnswer a) {
    if (e) std::rethrow_exception(e);
    answer = std::move(a);
  });
  ioc.run();
  return answer;
}

// False for a missing file, for a directory and for an error while asking, as this overload
// reports errors through ec.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

HealthAnswer judge_health(unsigned status, const std::string& body) {
  if (status == 200) {
    // With exceptions off, text that is not JSON parses to a discarded value, which is_object()
    // rejects. A 200 from some other web server thus ends as OtherAnswer with "/health answered
    // HTTP 200".
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.value("ok", false) == true && j.value("service", "") == agent::SERVICE_NAME) {
      return {HealthAnswer::Kind::Agent, j.value("version", "?")};
    }
  }
  return {HealthAnswer::Kind::OtherAnswer, fmt::format("/health answered HTTP {}", status)};
}

Check check_agent(const AgentInputs& in) {
  Check c{"agent", Outcome::Skip, {}, {}};
  if (!in.legacy_https) {
    c.detail = "legacy_https = false: the connector runs no local agent";
    return c;
  }
  const std::string address = fmt::format("127.0.0.1:{}", in.port);
  const auto cert = in.dir / "cert.pem";
  const bool have_cert = file_exists(cert) && file_exists(in.dir / "key.pem");
  const bool trusted = file_exists(in.dir / "cert_trusted.flag");
  const std::string files =
      have_cert ? fmt::format("cert.pem and key.pem present, {}",
                              trusted ? "trusted (cert_trusted.flag)"
                                      : "not trusted yet (browsers warn; the connector tries again at its next start)")
                : "no cert.pem and key.pem yet (the agent makes them at its first start)";

  if (!platform::accepts_connections("127.0.0.1", in.port, in.limit)) {
    if (in.connector_running) {
      c.outcome = Outcome::Fail;
      c.detail = fmt::format("the connector runs, but nothing listens on {}: its agent did not start; the ERROR "
                             "line of vemra_tally::agent in connector.log says why; {}",
                             address, files);
    } else {
      c.outcome = Outcome::Pass;
      c.detail = fmt::format("{} is free for the agent, which starts with the connector; {}", address, files);
    }
    return c;
  }
  const HealthAnswer health = have_cert ? ask_health(in, cert) : HealthAnswer{HealthAnswer::Kind::Failed, "no cert.pem to check it against"};
  if (health.kind == HealthAnswer::Kind::Agent && in.connector_running) {
    c.outcome = Outcome::Pass;
    c.detail = fmt::format("{} is held by the running connector: /health over HTTPS ok (agent {}); {}", address,
                           health.detail, files);
    return c;
  }
  c.outcome = Outcome::Fail;
  if (health.kind == HealthAnswer::Kind::Agent) {
    c.detail = fmt::format("a connector's agent holds {}, but no connector runs for this user (another user's "
                           "connector?): only one agent can serve the port; set legacy_https = false for one of "
                           "them; {}",
                           address, files);
  } else {
    const std::string what = health.kind == HealthAnswer::Kind::Untrusted
                                 ? "its certificate is not this connector's cert.pem: " + health.detail
                                 : health.detail;
    c.detail = fmt::format("another program holds {} ({}): the connector's agent cannot start while it does; stop "
                           "that program ({}), or set legacy_https = false; {}",
                           address, what, fix_text(Fix::FindPortHolder, std::to_string(in.port)), files);
  }
  return c;
}

}  // namespace vemra::doctor
