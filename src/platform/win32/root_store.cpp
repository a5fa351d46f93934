// Windows: reading the ROOT certificate store with CryptoAPI.
#include "platform/win32/root_store.hpp"

#include <windows.h>
#include <wincrypt.h>

namespace vemra::platform::win32 {

std::vector<std::vector<unsigned char>> root_store_certificates() {
  std::vector<std::vector<unsigned char>> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  // Each call frees the context passed to it, so a loop that runs to null leaves none to release;
  // leaving early would leak the current one.
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
      // Copied, since the bytes belong to a context the next step frees.
      out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace vemra::platform::win32
