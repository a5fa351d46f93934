// The operating system's trusted root certificates, for TLS clients that
// check servers on the internet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace vemra::platform {

// Adds the system's root certificates to `store`. Certificates that fail to
// load are skipped; the caller counts what arrived. OpenSSL's own default
// file and directory (and SSL_CERT_FILE / SSL_CERT_DIR) are always included.
void add_system_roots(X509_STORE* store);

// Where add_system_roots looks, for an error text when it found nothing.
std::string_view system_roots_description();

// What the system's own certificate check says of a server's chain.
struct ServerChainCheck {
  enum class Verdict {
    NotChecked,  // the system has no check of its own: OpenSSL's store decides
    Trusted,     // the system trusts the chain it built, in `chain`
    Refused,     // the system refuses the chain, for the reason in `reason`
  };
  Verdict verdict = Verdict::NotChecked;
  // Trusted: the chain the system built, DER, the server's certificate
  // first and the trusted root last (it may hold certificates the server
  // did not send).
  std::vector<std::vector<unsigned char>> chain;
  std::string reason;
};

// Checks the chain a TLS server sent (DER, its own certificate first) for
// use by a TLS client. The host name is not checked here; `host` is only
// what the system's check is told the connection is for.
ServerChainCheck check_server_chain(const std::vector<std::vector<unsigned char>>& sent, const std::string& host);

}  // namespace vemra::platform
