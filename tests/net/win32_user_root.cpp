/*
 * Puts a DER certificate into the current user's ROOT store for the lifetime of one object. The
 * constructor opens the store, adds the certificate and records success in `added_`; the
 * destructor reopens the store and deletes the matching entry. No store handle is kept in between,
 * so `der_` is what identifies the certificate later.
 */
#include "win32_user_root.hpp"

#include <windows.h>
#include <wincrypt.h>

namespace vemra::test {
namespace {

HCERTSTORE user_root() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

}  // namespace

UserRoot::UserRoot(std::vector<unsigned char> der) : der_(std::move(der)) {
  HCERTSTORE store = user_root();
  if (store == nullptr) return;
  added_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  ::CertCloseStore(store, 0);
}

UserRoot::~UserRoot() {
  // After a failed add there is nothing of this object's to take out.
  if (!added_) return;
  HCERTSTORE store = user_root();
  if (store == nullptr) return;
  PCCERT_CONTEXT wanted =
      ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
  if (wanted != nullptr) {
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees `found`
    ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace vemra::test
