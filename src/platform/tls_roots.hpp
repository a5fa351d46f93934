// The operating system's trusted root certificates, for TLS clients that
// check servers on the internet.
#pragma once

#include <string_view>

#include <openssl/x509.h>

namespace vemra::platform {

// Adds the system's root certificates to `store`. Certificates that fail to
// load are skipped; the caller counts what arrived. OpenSSL's own default
// file and directory (and SSL_CERT_FILE / SSL_CERT_DIR) are always included.
void add_system_roots(X509_STORE* store);

// Where add_system_roots looks, for an error text when it found nothing.
std::string_view system_roots_description();

}  // namespace vemra::platform
