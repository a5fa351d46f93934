// Windows: the certificates of the system's ROOT store, and CryptoAPI's own
// check of a server's chain, with certificates as DER. Kept apart from
// OpenSSL's headers: wincrypt.h defines names (X509_NAME, ...) that clash
// with OpenSSL's.
#pragma once

#include <string>
#include <vector>

namespace vemra::platform::win32 {

using DerChain = std::vector<std::vector<unsigned char>>;

// Every certificate of the current user's view of the ROOT store (the
// machine's roots and the user's own); empty when the store cannot be opened.
DerChain root_store_certificates();

// CryptoAPI's verdict on a TLS server's chain (`sent`, the server's own
// certificate first): CertGetCertificateChain, which fetches roots Windows
// lists but has not downloaded yet and knows the roots Microsoft distrusts,
// then the SSL policy for a server. The host name is left to the caller.
// Trusted: `built` holds the chain Windows built, root last. Refused:
// `reason` says why.
struct ChainVerdict {
  bool trusted = false;
  DerChain built;
  std::string reason;
};
ChainVerdict verify_server_chain(const DerChain& sent, const std::string& host);

}  // namespace vemra::platform::win32
