// The cloud probe over a plain WebSocket (ws://), for local and test services.
#include "doctor/cloud_probe.hpp"

namespace vemra::doctor {

void run_plain_probe(const ProbeInput& in, CloudSteps& steps) { run_probe<cloud::PlainWs>(in, steps); }

}  // namespace vemra::doctor
