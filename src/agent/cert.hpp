// The agent's self-signed TLS certificate: generation, the PEM files in the
// data directory, and registration in the user's trust store.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace vemra::agent {

struct AgentCertPaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct CertificatePem {
  std::string cert;  // one CERTIFICATE block, CR LF line endings
  std::string key;   // one unencrypted PKCS#8 PRIVATE KEY block, CR LF line endings
};

// A new P-256 key and a self-signed certificate for localhost and 127.0.0.1,
// valid from 1975 to 4096, whose serial number is derived from the public key.
Result<CertificatePem> generate_agent_certificate();

// Reuses cert.pem and key.pem in `dir` when both exist; otherwise generates a
// new pair and moves both files into place together. A new certificate
// removes cert_trusted.flag so that it gets registered in turn.
Result<AgentCertPaths> ensure_agent_certificate(const std::filesystem::path& dir, std::ostream& out);

// Registers `cert_path` in the user's trust store once: cert_trusted.flag in
// `dir` records success. Never fails; problems end in a "[WARN] " line on `err`.
void trust_agent_certificate(const std::filesystem::path& dir, const std::filesystem::path& cert_path,
                             const platform::CommandRunner& run, std::ostream& out, std::ostream& err);

}  // namespace vemra::agent
