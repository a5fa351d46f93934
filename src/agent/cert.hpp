// The agent's self-signed TLS certificate: generation, the PEM files in the
// data directory, and registration in the user's trust store.
#pragma once

#include <filesystem>
#include <optional>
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
// It serves TLS and nothing else (basicConstraints CA:FALSE, keyUsage
// digitalSignature and keyEncipherment, extendedKeyUsage serverAuth), so the
// trust a browser gives it does not extend to certificates its key signs.
Result<CertificatePem> generate_agent_certificate();

// Where a certificate that was replaced waits to be taken out of the trust
// store: its CERTIFICATE blocks, oldest first.
inline constexpr const char* RETIRED_CERT_FILE = "cert_retired.pem";

// Reuses cert.pem and key.pem in `dir` when both exist and the certificate
// is of the current profile; otherwise generates a new pair and moves both
// files into place together. An earlier certificate that could also sign for
// other sites is replaced once. A new certificate removes cert_trusted.flag
// so that it gets registered in turn, and the certificate it replaces goes to
// RETIRED_CERT_FILE to be taken out of the trust store.
Result<AgentCertPaths> ensure_agent_certificate(const std::filesystem::path& dir, std::ostream& out);

// The file that names the certificate added to the user's trust store by its
// SHA-1 thumbprint (40 upper-case hexadecimal digits, no line ending), so that
// uninstalling can take exactly that certificate out again.
inline constexpr const char* THUMBPRINT_FILE = "cert_thumbprint.txt";

// The SHA-1 thumbprint of the first certificate in the PEM file `cert_path`,
// as 40 upper-case hexadecimal digits: the name Windows' certificate tools
// give a certificate.
Result<std::string> certificate_thumbprint(const std::filesystem::path& cert_path);

// Records that registering the certificate (or taking a replaced one out)
// did not succeed: the user declined the system's question, a policy forbids
// it, or the tool could not run. Holds the warning text. While it exists the
// trust step asks nothing, so the question does not come back at every
// start; deleting it brings the question back at the next start.
inline constexpr const char* TRUST_REFUSED_FILE = "cert_trust_refused.flag";

// Registers `cert_path` in the user's trust store once: cert_trusted.flag in
// `dir` records success, and THUMBPRINT_FILE which certificate was added (an
// earlier run that trusted it without writing the thumbprint gets one now).
// Certificates in RETIRED_CERT_FILE are taken out of the store first; until
// that succeeds the new one is not added.
// Never fails: a problem ends in a "[WARN] " line on `err` and in
// TRUST_REFUSED_FILE, and its text (without the prefix) is returned for the
// caller to pass on to the user. With TRUST_REFUSED_FILE present it runs no
// tool, prints nothing and returns nothing (the log says why).
std::optional<std::string> trust_agent_certificate(const std::filesystem::path& dir,
                                                   const std::filesystem::path& cert_path,
                                                   const platform::CommandRunner& run, std::ostream& out,
                                                   std::ostream& err);

}  // namespace vemra::agent
