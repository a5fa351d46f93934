// Windows: the roots are the system's ROOT store, plus OpenSSL's default
// file and directory (and SSL_CERT_FILE / SSL_CERT_DIR), which are empty
// unless someone put certificates there on purpose. A server's chain is
// judged by CryptoAPI, though: the store holds only the roots Windows has
// downloaded so far, and knows nothing of those it distrusts.
#include "platform/tls_roots.hpp"

#include <openssl/err.h>

#include "platform/win32/root_store.hpp"

namespace vemra::platform {

void add_system_roots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  for (const auto& der : win32::root_store_certificates()) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;  // one that OpenSSL cannot parse is skipped
    X509_STORE_add_cert(store, cert);  // duplicates are refused harmlessly
    X509_free(cert);
  }
  ERR_clear_error();
}

std::string_view system_roots_description() {
  return "the Windows ROOT certificate store and the OpenSSL default certificate file and directory";
}

ServerChainCheck check_server_chain(const std::vector<std::vector<unsigned char>>& sent, const std::string& host) {
  win32::ChainVerdict v = win32::verify_server_chain(sent, host);
  ServerChainCheck out;
  out.verdict = v.trusted ? ServerChainCheck::Verdict::Trusted : ServerChainCheck::Verdict::Refused;
  out.chain = std::move(v.built);
  out.reason = std::move(v.reason);
  return out;
}

}  // namespace vemra::platform
