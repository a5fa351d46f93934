// The probe's steps over one connection, from the name lookup to the
// challenge-response, each timed and judged on its own. Included by the file
// of each kind of stream, like the session's own steps.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "cloud/connection.hpp"
#include "cloud/link_error.hpp"
#include "cloud/session_loop.hpp"
#include "cloud/transport.hpp"
#include "doctor/cloud_checks.hpp"

namespace vemra::doctor {

// What certificate verification saw: the first error and where, and the
// server certificate's validity dates.
struct VerifyNotes {
  // Stays X509_V_OK until verification reports its first error; later ones do not overwrite it,
  // nor the depth and subject that belong to it.
  int error = X509_V_OK;
  // 0 is the server's own certificate; higher numbers are its issuers on the way to the root.
  int depth = 0;
  std::string subject;
  std::string not_before;
  std::string not_after;
};

// A certificate time as "YYYY-MM-DD"; a certificate's subject as one line.
std::string asn1_date(const ASN1_TIME* t);
std::string subject_of(X509* cert);

// Installs a verify callback on `ssl` (a beast or asio SSL stream) that fills
// `notes` and changes no verdict.
template <typename SslStream>
void note_verification(SslStream& ssl, const std::shared_ptr<VerifyNotes>& notes) {
  // The lambda holds its own reference to notes, so they live as long as the stream keeps the
  // callback.
  ssl.set_verify_callback([notes](bool preverified, boost::asio::ssl::verify_context& ctx) {
    X509_STORE_CTX* sc = ctx.native_handle();
    X509* cert = X509_STORE_CTX_get_current_cert(sc);
    const int depth = X509_STORE_CTX_get_error_depth(sc);
    // OpenSSL can call back more than once for one certificate; a filled not_after marks the dates
    // as already taken.
    if (depth == 0 && cert != nullptr && notes->not_after.empty()) {
      notes->not_before = asn1_date(X509_get0_notBefore(cert));
      notes->not_after = asn1_date(X509_get0_notAfter(cert));
    }
    if (!preverified && notes->error == X509_V_OK) {
      notes->error = X509_STORE_CTX_get_error(sc);
      notes->depth = depth;
      if (cert != nullptr) notes->subject = subject_of(cert);
    }
    // Handing the verdict back as it came keeps this an observer; returning true would let a bad
    // certificate through.
    return preverified;
  });
}

// "certificate has expired" and the like, with where in the chain.
std::string verification_text(const VerifyNotes& notes);

// Runs from its construction, on the steady clock, so that setting the computer's time during a
// check does not bend the result.
class StepTimer {
 public:
  StepTimer() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Closes a step. The time is read here, so a call made after further waiting would charge that
// waiting to the step. skip_from does not come through here, so steps it marks keep their 0 ms.
inline void settle(Check& c, Outcome outcome, std::string detail, const StepTimer& t) {
  c.outcome = outcome;
  c.detail = std::move(detail);
  c.millis = t.elapsed();
}

// Takes the steps in order over one connection. A step that fails settles its check, marks the
// rest with skip_from and returns, so the later steps can rely on the earlier ones. in and s are
// references and have to stay alive until the coroutine ends; run_probe waits for that.
template <typename Ws>
boost::asio::awaitable<void> probe_steps(std::shared_ptr<cloud::Connection<Ws>> conn, const ProbeInput& in,
                                         CloudSteps& s) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  using tcp = net::ip::tcp;
  // Known at compile time, since a plain stream has no TLS layer to call: the TLS block below is
  // built only for TlsWs.
  constexpr bool tls = std::is_same_v<Ws, cloud::TlsWs>;
  beast::error_code ec;
  auto& stream = conn->transport();
  auto ex = co_await net::this_coro::executor;
  cloud::SessionEnv env;
  env.auth_time_limit = in.step_limit;
  const std::string target = fmt::format("{}:{}", in.url.host, in.url.port);
  const std::string proxy_name = in.proxy ? in.proxy->display() : std::string{};

  // The name: looked up here only for a direct connection; a proxy looks
  // the cloud host up itself.
  tcp::resolver resolver{ex};
  // Declared outside the block because the TCP step connects to these: the proxy's addresses when
  // there is one, else the cloud host's.
  tcp::resolver::results_type endpoints;
  {
    StepTimer t;
    const std::string host = in.proxy ? in.proxy->host : in.url.host;
    const std::string port = in.proxy ? in.proxy->port : in.url.port;
    // The resolver has no time limit of its own, so a timer cancels it. Cancelling the timer calls
    // its handler with an error, which must not touch the resolver.
    net::steady_timer limit{ex, in.step_limit};
    limit.async_wait([&resolver](const beast::error_code& e) {
      if (!e) resolver.cancel();
    });
    endpoints = co_await resolver.async_resolve(host, port, net::redirect_error(net::use_awaitable, ec));
    limit.cancel();
    // A lookup cancelled by the timer above reports operation_aborted; renamed, the message tells
    // the user of a timeout.
    if (ec == net::error::operation_aborted) ec = net::error::timed_out;
    if (in.proxy) {
      // Skip holds even when the proxy's own name cannot be looked up: that failure is charged to
      // PROXY.
      s[DNS].outcome = Outcome::Skip;
      s[DNS].detail = fmt::format("a proxy is used ({}, from {}): it looks up {} itself", proxy_name,
                                  in.proxy_origin, in.url.host);
      if (ec || endpoints.empty()) {
        settle(s[PROXY], Outcome::Fail,
               fmt::format("proxy {} (from {}): its name cannot be looked up: {}: check the proxy's name in {}",
                           proxy_name, in.proxy_origin, ec ? ec.message() : "no address", in.proxy_origin),
               t);
        skip_from(s, TCP, "not tried: the proxy cannot be reached");
        co_return;
      }
    } else {
      if (ec || endpoints.empty()) {
        settle(s[DNS], Outcome::Fail,
               fmt::format("{} cannot be looked up: {}: check the computer's internet connection and DNS; where "
                           "the internet is reached only through a proxy, set cloud_proxy in config.toml",
                           in.url.host, ec ? ec.message() : "no address"),
               t);
        skip_from(s, TCP, "not tried: the cloud host's name cannot be looked up");
        co_return;
      }
      std::vector<std::string> addresses;
      for (const auto& e : endpoints) addresses.push_back(e.endpoint().address().to_string());
      settle(s[DNS], Outcome::Pass, fmt::format("{} resolves to {}", in.url.host, fmt::join(addresses, ", ")), t);
    }
  }

  // TCP: to the cloud service, or to the proxy and then through its tunnel.
  {
    StepTimer t;
    // A deadline runs from this call and covers what follows until it is set again, so each
    // network step sets its own; otherwise it would get only what the step before left over.
    stream.expires_after(in.step_limit);
    const auto reached = co_await stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      const std::string why = ec == beast::error::timeout ? fmt::format("no answer within {} ms", in.step_limit.count())
                                                          : ec.message();
      // The connection went to the proxy, so PROXY fails and skipping starts at TCP; without a
      // proxy TCP itself fails and skipping starts at TLS.
      if (in.proxy) {
        settle(s[PROXY], Outcome::Fail,
               fmt::format("proxy {} (from {}) cannot be reached: {}: check its address and port in {}", proxy_name,
                           in.proxy_origin, why, in.proxy_origin),
               t);
        skip_from(s, TCP, "not tried: the proxy cannot be reached");
      } else {
        settle(s[TCP], Outcome::Fail,
               fmt::format("cannot connect to {}: {}: a firewall may block outgoing connections to port {}; "
                           "where the internet is reached only through a proxy, set cloud_proxy",
                           target, why, in.url.port),
               t);
        skip_from(s, TLS, "not tried: no TCP connection to the cloud service");
      }
      co_return;
    }
    const std::string where = fmt::format("{}:{}", reached.address().to_string(), reached.port());
    if (in.proxy) {
      // CONNECT gets a full limit of its own while t keeps running: PROXY's time covers reaching
      // the proxy and opening the tunnel, but not the name lookup.
      stream.expires_after(in.step_limit);
      auto tunnel = co_await cloud::open_tunnel(stream, in.url, *in.proxy, env);
      if (!tunnel) {
        settle(s[PROXY], Outcome::Fail,
               fmt::format("{} (from {}): check the proxy's address, and the user and password in cloud_proxy "
                           "when it asks for authentication",
                           tunnel.error().message(), in.proxy_origin),
               t);
        skip_from(s, TCP, "not tried: the proxy opened no tunnel");
        co_return;
      }
      settle(s[PROXY], Outcome::Pass,
             fmt::format("proxy {} (from {}) answered CONNECT {}: {}", proxy_name, in.proxy_origin, target,
                         tunnel.value()),
             t);
      // Both checks read the same timer, so the two times overlap and must not be added up.
      settle(s[TCP], Outcome::Pass, fmt::format("connected to {} through the tunnel of proxy {}", target, proxy_name),
             t);
    } else {
      // The address reached is added only when it differs from what cloud_url says, as it does for
      // a host name.
      settle(s[TCP], Outcome::Pass,
             where == target ? fmt::format("connected to {}", target)
                             : fmt::format("connected to {} ({})", target, where),
             t);
    }
  }

  // TLS, with the connector's own checks: system roots, the host's name.
  std::optional<std::string> tls_detail;
  if constexpr (tls) {
    StepTimer t;
    auto& ssl = conn->stream().next_layer();
    auto notes = std::make_shared<VerifyNotes>();
    note_verification(ssl, notes);
    // The name is the cloud host's even with a proxy, since TLS runs through the tunnel to the
    // service itself.
    if (auto e = cloud::prepare_tls(ssl.native_handle(), in.url.host)) {
      settle(s[TLS], Outcome::Fail, fmt::format("cannot prepare TLS for {}: {}", in.url.host, e.message()), t);
      skip_from(s, WEBSOCKET, "not tried: no TLS connection");
      co_return;
    }
    stream.expires_after(in.step_limit);
    co_await ssl.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    // Built before ec is tested, because the dates help to explain a rejected certificate too.
    // They are left out when verification never reached the server's certificate.
    const std::string dates =
        notes->not_after.empty() ? std::string{}
                                 : fmt::format("certificate valid {} to {}", notes->not_before, notes->not_after);
    if (ec) {
      std::string detail;
      // An error in the notes means that the certificate was refused; without one the handshake
      // failed for another reason, such as a timeout or a closed connection.
      if (notes->error != X509_V_OK) {
        detail = fmt::format("the certificate of {} is not trusted: {}", in.url.host, verification_text(*notes));
        if (!dates.empty()) detail += "; " + dates;
        // Both date errors are judged by the local clock, so a wrong clock is a likely cause; the
        // other errors get the advice about programs that present their own certificate.
        if (notes->error == X509_V_ERR_CERT_HAS_EXPIRED || notes->error == X509_V_ERR_CERT_NOT_YET_VALID) {
          detail += ": check the computer's date and time";
        } else {
          detail += in.proxy ? ": a proxy or security program that inspects TLS may present its own certificate; "
                               "its root must be trusted by the system, or the proxy must let the cloud host pass"
                             : ": a security program or network filter that inspects TLS may present its own "
                               "certificate; its root certificate must be in the system's trusted store";
        }
      } else {
        detail = fmt::format("TLS handshake with {} failed: {}", in.url.host,
                             ec == beast::error::timeout ? fmt::format("no answer within {} ms", in.step_limit.count())
                                                         : ec.message());
      }
      settle(s[TLS], Outcome::Fail, std::move(detail), t);
      skip_from(s, WEBSOCKET, "not tried: no TLS connection");
      co_return;
    }
    // Kept beyond this block: the clock comparison comes only with the answer to the upgrade and
    // is then added to this text.
    tls_detail = fmt::format("verified {} ({}){}", in.url.host, SSL_get_version(ssl.native_handle()),
                             dates.empty() ? std::string{} : "; " + dates);
    settle(s[TLS], Outcome::Pass, *tls_detail, t);
  } else {
    s[TLS].outcome = Outcome::Skip;
    s[TLS].detail = "cloud_url is ws://: no TLS";
  }

  // The WebSocket upgrade, whose answer also carries the server's clock.
  {
    StepTimer t;
    beast::websocket::response_type answer;
    stream.expires_after(in.step_limit);
    // This overload hands out the server's answer for a declined upgrade as well, so its status
    // and Date are read before ec is judged.
    co_await conn->stream().async_handshake(answer, in.url.host_header, in.url.target,
                                            net::redirect_error(net::use_awaitable, ec));
    std::string clock = "the server sent no Date header";
    if (const auto date = answer.find(beast::http::field::date); date != answer.end()) {
      if (auto when = parse_http_date({date->value().data(), date->value().size()})) {
        clock = clock_offset_text(std::chrono::system_clock::now(), *when);
      }
    }
    // Extends the detail of a check already settled as Pass; its outcome and time stay. Done
    // before the test of ec, so that the clock is shown for a declined upgrade too.
    if (tls_detail) s[TLS].detail = *tls_detail + "; " + clock;
    const std::string status = answer.result_int() == 0 ? std::string{}
                                                         : fmt::format("HTTP {} {}", answer.result_int(),
                                                                       std::string{answer.reason()});
    if (ec) {
      // Declined means that the server did answer over HTTP, say with 404 Not Found, so the path
      // is suspect. Other errors, such as a timeout, say nothing about the path.
      std::string detail =
          ec == beast::websocket::error::upgrade_declined && !status.empty()
              ? fmt::format("the upgrade on {} was declined: {}: check the path of cloud_url (the default is {})",
                            in.cloud_url, status, DEFAULT_CLOUD_URL)
              : fmt::format("the upgrade on {} failed: {}{}", in.cloud_url,
                            ec == beast::error::timeout ? fmt::format("no answer within {} ms", in.step_limit.count())
                                                        : ec.message(),
                            status.empty() ? std::string{} : " (" + status + ")");
      settle(s[WEBSOCKET], Outcome::Fail, std::move(detail), t);
      skip_from(s, AUTH, "not tried: no WebSocket");
      co_return;
    }
    // Without TLS there is no earlier check to carry the clock text, so it goes here.
    settle(s[WEBSOCKET], Outcome::Pass,
           fmt::format("{} on {}{}", status, in.cloud_url, tls ? std::string{} : "; " + clock), t);
  }

  // The real challenge-response, unless the connector runs.
  StepTimer t;
  // The null test comes first, so claim_session is not called when there is no identity to
  // authenticate with; that case is reported below.
  if (in.identity != nullptr && !in.claim_session()) {
    s[AUTH].outcome = Outcome::Skip;
    s[AUTH].detail =
        "the connector is running for this user (it holds connector.lock): it keeps its own session, so the "
        "doctor opens no second one; its state is in the tray and connector.log";
    conn->drop();
    co_return;
  }
  if (in.identity == nullptr) {
    s[AUTH].outcome = Outcome::Skip;
    s[AUTH].detail = "not tried: no usable identity (see identity)";
    conn->drop();
    co_return;
  }
  stream.expires_after(in.step_limit);
  Status authenticated = Unit{};
  // A stream error that is thrown becomes a Status like a returned one, so the three outcomes
  // below cover both. Other exceptions leave the coroutine and reach run_probe's handler.
  try {
    authenticated = co_await cloud::authenticate(*conn, *in.identity, env);
  } catch (const beast::system_error& e) {
    authenticated = cloud::opening_error(e.code(), env.auth_time_limit);
  }
  conn->drop();
  if (authenticated) {
    // Only Refused leads to the registration hint; with any other error the exchange did not
    // finish, and registering again would not be the answer.
    settle(s[AUTH], Outcome::Pass, fmt::format("auth_ok for connector {}", in.identity->id()), t);
  } else if (authenticated.error().kind() == ErrorKind::Refused) {
    settle(s[AUTH], Outcome::Fail,
           fmt::format("auth_fail: {}: {}", authenticated.error().message(),
                       registration_hint(in.cloud_url, *in.identity)),
           t);
  } else {
    settle(s[AUTH], Outcome::Fail,
           fmt::format("authentication did not finish: {}", authenticated.error().message()), t);
  }
}

// Blocks the calling thread until probe_steps has ended, as the io_context lives only for this
// call. args go to the Connection's constructor after the two executors, which are the same one
// here.
template <typename Ws, typename... Args>
void run_probe(const ProbeInput& in, CloudSteps& steps, Args&&... args) {
  boost::asio::io_context ioc;
  auto ex = ioc.get_executor();
  auto conn = std::make_shared<cloud::Connection<Ws>>(ex, ex, std::forward<Args>(args)...);
  // An exception that escapes the coroutine leaves through ioc.run() to the caller; swallowed
  // here, it would leave checks unsettled without a word.
  boost::asio::co_spawn(ioc, probe_steps<Ws>(conn, in, steps), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

}  // namespace vemra::doctor
