/*
 * Turns the steps of opening the cloud session into the outcome and wording of one check per hop.
 * A step's start sets the clock; its end picks the hop, and settle() writes the result into the
 * caller's table, which is held by reference. With a proxy, failed lookups and connections count
 * against the proxy's check, and the TCP check passes only once the tunnel is open. A failed hop
 * marks the later ones as not tried. The TLS text is kept until the upgrade step, whose answer
 * adds the server's clock.
 */
#include "doctor/probe_observer.hpp"

#include <ctime>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/x509_vfy.h>

#include "cloud/opening.hpp"
#include "doctor/fixes.hpp"

namespace vemra::doctor {

namespace beast = boost::beast;

// The null test matters because ASN1_TIME_to_tm fills in the current time for a null pointer,
// which would look like a real date. Years count from 1900 and months from 0 in std::tm, so 125
// and 0 become 2025-01.
std::string asn1_date(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// With a buffer given, OpenSSL allocates nothing, and a subject longer than 255 characters is cut
// off.
std::string subject_of(X509* cert) {
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

std::string verification_text(const VerifyNotes& notes) {
  std::string text = X509_verify_cert_error_string(notes.error);
  // Depth 0 is the server's own certificate; higher depths are its issuers.
  if (!notes.subject.empty()) {
    text += fmt::format(" ({} certificate {})", notes.depth == 0 ? "server" : "chain", notes.subject);
  }
  return text;
}

namespace {

// Why a name was not looked up; a lookup cut off by its limit reads as the
// system's own timeout.
std::string lookup_failure(const net::StepEnd& end) {
  // A step can fail without an error code, which for a lookup means that it ended with no address
  // to use.
  if (!end.ec) return "no address";
  if (end.ec == beast::error::timeout) return boost::system::error_code{boost::asio::error::timed_out}.message();
  return end.ec.message();
}

}  // namespace

// The time runs from the last step start that reset the clock. Checks written without this
// function, such as a skipped DNS check, get no time.
void ProbeObserver::settle(Step step, Outcome outcome, std::string detail) {
  Check& c = s_[step];
  c.outcome = outcome;
  c.detail = std::move(detail);
  c.millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
}

std::string ProbeObserver::why(const boost::system::error_code& ec) const {
  if (ec == beast::error::timeout) return fmt::format("no answer within {} ms", in_.step_limit.count());
  return ec.message();
}

void ProbeObserver::on_step_start(std::string_view step) {
  // The tunnel and TLS's handshake are timed with the step before them.
  if (step == net::STEP_TUNNEL || step == cloud::STEP_TLS) return;
  started_ = Clock::now();
  if (step == cloud::STEP_UPGRADE && !tls_) {
    s_[TLS].outcome = Outcome::Skip;
    s_[TLS].detail = "cloud_url is ws://: no TLS";
  }
}

// Each branch handles one step and returns; a step name not listed here changes nothing.
void ProbeObserver::on_step_end(std::string_view step, const net::StepEnd& end) {
  const std::string target = fmt::format("{}:{}", in_.url.host, in_.url.port);
  const std::string proxy_name = in_.proxy ? in_.proxy->display() : std::string{};

  if (step == net::STEP_RESOLVE) {
    // A proxy looks the cloud host up itself: the lookup was the proxy's.
    if (in_.proxy) {
      // Set before the failure test, so the DNS check is a skip whether or not the proxy's own
      // name was found. On success the proxy's check stays open until the connect or tunnel step
      // ends.
      s_[DNS].outcome = Outcome::Skip;
      s_[DNS].detail = fmt::format("a proxy is used ({}, from {}): it looks up {} itself", proxy_name,
                                   in_.proxy_origin, in_.url.host);
      if (end.failed()) {
        settle(PROXY, Outcome::Fail,
               fmt::format("proxy {} (from {}): its name cannot be looked up: {}: check the proxy's name in {}",
                           proxy_name, in_.proxy_origin, lookup_failure(end), in_.proxy_origin));
        skip_from(s_, TCP, "not tried: the proxy cannot be reached");
      }
      return;
    }
    if (end.failed()) {
      settle(DNS, Outcome::Fail,
             fmt::format("{} cannot be looked up: {}: check the computer's internet connection and DNS; where "
                         "the internet is reached only through a proxy, set cloud_proxy in config.toml",
                         in_.url.host, lookup_failure(end)));
      skip_from(s_, TCP, "not tried: the cloud host's name cannot be looked up");
      return;
    }
    settle(DNS, Outcome::Pass, fmt::format("{} resolves to {}", in_.url.host, fmt::join(end.addresses, ", ")));
    return;
  }

  if (step == net::STEP_CONNECT) {
    if (end.failed()) {
      if (in_.proxy) {
        settle(PROXY, Outcome::Fail,
               fmt::format("proxy {} (from {}) cannot be reached: {}: check its address and port in {}", proxy_name,
                           in_.proxy_origin, why(end.ec), in_.proxy_origin));
        skip_from(s_, TCP, "not tried: the proxy cannot be reached");
      } else {
        settle(TCP, Outcome::Fail,
               fmt::format("cannot connect to {}: {}: a firewall may block outgoing connections to port {}; "
                           "where the internet is reached only through a proxy, set cloud_proxy",
                           target, why(end.ec), in_.url.port));
        skip_from(s_, TLS, "not tried: no TCP connection to the cloud service");
      }
      return;
    }
    // Through a proxy, the connection counts once the tunnel is open.
    if (!in_.proxy) {
      // `reached` is shown as well when it differs from the host and port asked for.
      settle(TCP, Outcome::Pass,
             end.reached == target ? fmt::format("connected to {}", target)
                                   : fmt::format("connected to {} ({})", target, end.reached));
    }
    return;
  }

  if (step == net::STEP_TUNNEL) {
    if (end.failed()) {
      settle(PROXY, Outcome::Fail,
             fmt::format("{} (from {}): check the proxy's address, and the user and password in cloud_proxy "
                         "when it asks for authentication",
                         end.error->message(), in_.proxy_origin));
      skip_from(s_, TCP, "not tried: the proxy opened no tunnel");
      return;
    }
    settle(PROXY, Outcome::Pass,
           fmt::format("proxy {} (from {}) answered CONNECT {}: {}", proxy_name, in_.proxy_origin, target, end.answer));
    // Both checks are settled at the end of the tunnel, and as its start did not reset the clock,
    // both times count from the start of the connection.
    settle(TCP, Outcome::Pass, fmt::format("connected to {} through the tunnel of proxy {}", target, proxy_name));
    return;
  }

  if (step == cloud::STEP_TLS_SETUP) {
    // Success settles nothing yet: the handshake that follows decides the check, and its time
    // includes this set-up.
    if (end.failed()) {
      settle(TLS, Outcome::Fail, fmt::format("cannot prepare TLS for {}: {}", in_.url.host, end.ec.message()));
      skip_from(s_, WEBSOCKET, "not tried: no TLS connection");
    }
    return;
  }

  if (step == cloud::STEP_TLS) {
    // Without notes, an empty set stands in: its error is X509_V_OK and it has no dates, so a
    // failure is then worded as a handshake failure and not as a certificate problem.
    const VerifyNotes none;
    const VerifyNotes& notes = notes_ ? *notes_ : none;
    const std::string dates =
        notes.not_after.empty() ? std::string{}
                                : fmt::format("certificate valid {} to {}", notes.not_before, notes.not_after);
    if (end.failed()) {
      std::string detail;
      if (notes.error != X509_V_OK) {
        detail = fmt::format("the certificate of {} is not trusted: {}", in_.url.host, verification_text(notes));
        if (!dates.empty()) detail += "; " + dates;
        // Both errors compare the certificate's dates with the local clock, so a wrong computer
        // date can cause them with a good certificate.
        if (notes.error == X509_V_ERR_CERT_HAS_EXPIRED || notes.error == X509_V_ERR_CERT_NOT_YET_VALID) {
          detail += ": check the computer's date and time";
        } else {
          detail += in_.proxy ? ": a proxy or security program that inspects TLS may present its own certificate; "
                                "its root must be trusted by the system, or the proxy must let the cloud host pass"
                              : ": a security program or network filter that inspects TLS may present its own "
                                "certificate; its root certificate must be in " +
                                    fix_text(Fix::TrustedRoots);
        }
      } else {
        detail = fmt::format("TLS handshake with {} failed: {}", in_.url.host, why(end.ec));
      }
      settle(TLS, Outcome::Fail, std::move(detail));
      skip_from(s_, WEBSOCKET, "not tried: no TLS connection");
      return;
    }
    // Kept apart from the check's own text so that the upgrade step can build the final one from
    // it. The check is settled now all the same, so it stands even if the opening stops here.
    tls_detail_ = fmt::format("verified {} ({}){}", in_.url.host, ssl_ ? SSL_get_version(ssl_) : "?",
                              dates.empty() ? std::string{} : "; " + dates);
    settle(TLS, Outcome::Pass, *tls_detail_);
    return;
  }

  if (step == cloud::STEP_UPGRADE) {
    // The upgrade's answer also carries the server's clock.
    std::string clock = "the server sent no Date header";
    if (!end.date.empty()) {
      if (auto when = parse_http_date(end.date)) clock = clock_offset_text(std::chrono::system_clock::now(), *when);
    }
    // Done before the failure test, so a declined upgrade still reports the clock. Only the text
    // is replaced; the outcome and the time of the TLS check stay.
    if (tls_detail_) s_[TLS].detail = *tls_detail_ + "; " + clock;
    // Status 0 means that no HTTP answer came, so the texts below leave it out; otherwise it reads
    // like "HTTP 403 Forbidden".
    const std::string status = end.status == 0 ? std::string{} : fmt::format("HTTP {} {}", end.status, end.reason);
    if (end.failed()) {
      // A path hint is given only when the server answered and declined; a timeout or a lost
      // connection gets its own words through why().
      std::string detail =
          end.ec == beast::websocket::error::upgrade_declined && !status.empty()
              ? fmt::format("the upgrade on {} was declined: {}: check the path of cloud_url (the default is {})",
                            in_.cloud_url, status, DEFAULT_CLOUD_URL)
              : fmt::format("the upgrade on {} failed: {}{}", in_.cloud_url, why(end.ec),
                            status.empty() ? std::string{} : " (" + status + ")");
      settle(WEBSOCKET, Outcome::Fail, std::move(detail));
      skip_from(s_, AUTH, "not tried: no WebSocket");
      return;
    }
    settle(WEBSOCKET, Outcome::Pass,
           fmt::format("{} on {}{}", status, in_.cloud_url, tls_ ? std::string{} : "; " + clock));
    return;
  }

  if (step == cloud::STEP_AUTHENTICATE) {
    if (!end.failed()) {
      // Refused means that the server answered and said no, so the registration hint is added;
      // other errors say nothing about the registration. Both failure branches read `end.error`,
      // which must be set when this step fails.
      settle(AUTH, Outcome::Pass, fmt::format("auth_ok for connector {}", in_.identity->id()));
    } else if (end.error->kind() == ErrorKind::Refused) {
      settle(AUTH, Outcome::Fail,
             fmt::format("auth_fail: {}: {}", end.error->message(), registration_hint(in_.cloud_url, *in_.identity)));
    } else {
      settle(AUTH, Outcome::Fail, fmt::format("authentication did not finish: {}", end.error->message()));
    }
  }
}

}  // namespace vemra::doctor
