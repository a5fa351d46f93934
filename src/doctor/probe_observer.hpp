// The cloud checks' view of the session's opening: each named step the
// opening runs is timed and judged here, and its outcome worded as the
// check of its hop (cloud_dns, proxy, cloud_tcp, cloud_tls, cloud_websocket,
// cloud_auth).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "doctor/cloud_checks.hpp"
#include "net/observer.hpp"

namespace vemra::doctor {

// What certificate verification saw: the first error and where, and the
// server certificate's validity dates.
struct VerifyNotes {
  int error = X509_V_OK;
  int depth = 0;
  std::string subject;
  std::string not_before;
  std::string not_after;
};

// A certificate time as "YYYY-MM-DD"; a certificate's subject as one line.
std::string asn1_date(const ASN1_TIME* t);
std::string subject_of(X509* cert);

// "certificate has expired" and the like, with where in the chain.
std::string verification_text(const VerifyNotes& notes);

class ProbeObserver final : public net::OpeningObserver {
 public:
  ProbeObserver(const ProbeInput& in, CloudSteps& steps, bool tls) : in_(in), s_(steps), tls_(tls) {}

  // The TLS connection, for its verification notes and version.
  void watch_tls(SSL* ssl, std::shared_ptr<const VerifyNotes> notes) {
    ssl_ = ssl;
    notes_ = std::move(notes);
  }

  void on_step_start(std::string_view step) override;
  void on_step_end(std::string_view step, const net::StepEnd& end) override;

 private:
  using Clock = std::chrono::steady_clock;
  void settle(Step step, Outcome outcome, std::string detail);
  // The failure's own words: a step's deadline names the per-step limit.
  std::string why(const boost::system::error_code& ec) const;

  const ProbeInput& in_;
  CloudSteps& s_;
  const bool tls_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<const VerifyNotes> notes_;
  // When the check being timed began: the connection and the tunnel count
  // as one, and TLS's set-up and handshake as one.
  Clock::time_point started_ = Clock::now();
  std::optional<std::string> tls_detail_;
};

}  // namespace vemra::doctor
