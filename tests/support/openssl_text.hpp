// OpenSSL objects as the text OpenSSL writes for them, for tests that put a
// certificate or key in a file or compare a printed field.
#pragma once

#include <cstddef>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vemra::test {

// What `write` puts into a memory BIO.
template <typename Write>
std::string bio_text(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s{data, static_cast<std::size_t>(n)};
  BIO_free(b);
  return s;
}

inline std::string pem_of(X509* cert) {
  return bio_text([cert](BIO* b) { PEM_write_bio_X509(b, cert); });
}

// An unencrypted private key.
inline std::string pem_of(EVP_PKEY* key) {
  return bio_text([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

inline std::string asn1_time_text(const ASN1_TIME* t) {
  return bio_text([t](BIO* b) { ASN1_TIME_print(b, t); });
}

}  // namespace vemra::test
