// The cloud probe over WebSocket in TLS (wss://), as the product connects,
// and the certificate notes it reports.
#include "doctor/cloud_probe.hpp"

#include <ctime>

#include <openssl/bio.h>

namespace vemra::doctor {

std::string asn1_date(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string subject_of(X509* cert) {
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

std::string verification_text(const VerifyNotes& notes) {
  std::string text = X509_verify_cert_error_string(notes.error);
  if (!notes.subject.empty()) {
    text += fmt::format(" ({} certificate {})", notes.depth == 0 ? "server" : "chain", notes.subject);
  }
  return text;
}

void run_tls_probe(const ProbeInput& in, CloudSteps& steps) {
  auto ctx = cloud::make_tls_context();
  if (!ctx) {
    skip_from(steps, TCP, "not tried: TLS cannot work without trusted root certificates");
    steps[DNS].detail = steps[TCP].detail;
    steps[TLS].outcome = Outcome::Fail;
    steps[TLS].detail = ctx.error().message() + ": the system's trusted root certificates are missing";
    return;
  }
  // The context outlives the stream that refers to it.
  auto keep = ctx.value();
  run_probe<cloud::TlsWs>(in, steps, *keep);
}

}  // namespace vemra::doctor
