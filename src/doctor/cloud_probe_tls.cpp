// The cloud probe over WebSocket in TLS (wss://), as the product connects.
#include "doctor/cloud_probe.hpp"

#include "net/tls.hpp"

namespace vemra::doctor {

void run_tls_probe(const ProbeInput& in, CloudSteps& steps) {
  auto ctx = net::make_tls_context();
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
