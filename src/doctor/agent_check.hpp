// The legacy HTTPS agent on 127.0.0.1:9100: who holds the port, its /health
// answer over HTTPS checked against the connector's own certificate, the
// certificate files and whether the certificate was trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "doctor/check.hpp"

namespace vemra::doctor {

struct AgentInputs {
  std::filesystem::path dir;
  bool legacy_https = true;
  bool connector_running = false;
  std::uint16_t port = 9100;
  std::chrono::milliseconds limit{5000};
};

// What a GET /health over HTTPS gave.
struct HealthAnswer {
  enum class Kind {
    Agent,        // 200 with the agent's JSON
    OtherAnswer,  // an HTTPS answer, but not the agent's
    Untrusted,    // TLS, with a certificate other than cert.pem
    Failed,       // no HTTPS exchange at all
  } kind = Kind::Failed;
  std::string detail;  // the agent's version, the status, or the error
};

// Judges a /health answer: status and body.
HealthAnswer judge_health(unsigned status, const std::string& body);

Check check_agent(const AgentInputs& in);

}  // namespace vemra::doctor
