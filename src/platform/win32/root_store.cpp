// Windows: reading the ROOT certificate store and checking a server's chain
// with CryptoAPI.
#include "platform/win32/root_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

#include "platform/win32/utf.hpp"

namespace vemra::platform::win32 {

// Copies each certificate's DER bytes out of the store, so the result stays usable after the store
// is closed.
DerChain root_store_certificates() {
  DerChain out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  // Each call frees the context passed to it, so the loop needs no free of its own, and running
  // until null leaves none held. Leaving the loop early would require freeing cert first.
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    // The encoding type is a set of bits, hence the mask rather than a comparison.
    if (cert->dwCertEncodingType & X509_ASN_ENCODING) {
      out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return out;
}

namespace {

// The host name is OpenSSL's to check, for names and IP addresses alike
// (winhttp.h's value, which wincrypt.h does not carry).
constexpr DWORD k_ignore_name = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID

// Revocation is not asked for; should a status about it come back all the
// same, it does not decide.
constexpr DWORD k_revocation_unknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// One row of the table below: a status bit, its constant's name for the parentheses of the
// message, and the wording for the user.
struct Named {
  DWORD flag;
  const char* name;
  const char* meaning;
};

// The chain's error statuses, each with what it means for the user.
constexpr Named k_trust_errors[] = {
    {CERT_TRUST_IS_UNTRUSTED_ROOT, "CERT_TRUST_IS_UNTRUSTED_ROOT", "the chain ends in a root that Windows does not trust"},
    {CERT_TRUST_IS_PARTIAL_CHAIN, "CERT_TRUST_IS_PARTIAL_CHAIN", "Windows found no issuer up to a trusted root"},
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, "CERT_TRUST_IS_EXPLICIT_DISTRUST", "a certificate of the chain is distrusted"},
    {CERT_TRUST_IS_REVOKED, "CERT_TRUST_IS_REVOKED", "a certificate of the chain is revoked"},
    {CERT_TRUST_IS_NOT_TIME_VALID, "CERT_TRUST_IS_NOT_TIME_VALID", "a certificate of the chain is expired or not yet valid"},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "CERT_TRUST_IS_NOT_SIGNATURE_VALID", "a signature of the chain is not valid"},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE", "a certificate of the chain is not for TLS servers"},
    {CERT_TRUST_HAS_WEAK_SIGNATURE, "CERT_TRUST_HAS_WEAK_SIGNATURE", "the chain is signed with a weak algorithm"},
    {CERT_TRUST_IS_CYCLIC, "CERT_TRUST_IS_CYCLIC", "the chain loops"},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS", "a certificate that is no CA signed another"},
    {CERT_TRUST_INVALID_EXTENSION, "CERT_TRUST_INVALID_EXTENSION", "a certificate has an invalid extension"},
    {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT",
     "a certificate has a critical extension Windows does not support"},
};

// The SSL policy's errors by name; FormatMessage supplies the wording where
// the system has one.
constexpr std::pair<HRESULT, const char*> k_policy_errors[] = {
    {CERT_E_UNTRUSTEDROOT, "CERT_E_UNTRUSTEDROOT"},   {CERT_E_CHAINING, "CERT_E_CHAINING"},
    {TRUST_E_EXPLICIT_DISTRUST, "TRUST_E_EXPLICIT_DISTRUST"}, {CRYPT_E_REVOKED, "CRYPT_E_REVOKED"},
    {CERT_E_EXPIRED, "CERT_E_EXPIRED"},               {CERT_E_WRONG_USAGE, "CERT_E_WRONG_USAGE"},
    {CERT_E_UNTRUSTEDTESTROOT, "CERT_E_UNTRUSTEDTESTROOT"}, {TRUST_E_CERT_SIGNATURE, "TRUST_E_CERT_SIGNATURE"},
    {CERT_E_CN_NO_MATCH, "CERT_E_CN_NO_MATCH"},       {CERT_E_ROLE, "CERT_E_ROLE"},
    {TRUST_E_BASIC_CONSTRAINTS, "TRUST_E_BASIC_CONSTRAINTS"}, {CERT_E_CRITICAL, "CERT_E_CRITICAL"},
};

// Asks Windows for the message of an error code, without its closing punctuation; empty when the
// system has none.
std::string system_text(HRESULT code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, which is why
  // the pointer's own address is passed under a cast. IGNORE_INSERTS leaves placeholders such as
  // %1 alone, as no arguments are given for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view{buf, n}) : std::string{};
  if (buf != nullptr) ::LocalFree(buf);
  // System messages end in a full stop and a line break; both go, so that the caller can continue
  // the sentence with a name in parentheses.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// Always ten characters, such as 0x00000040 for 64, which fit the buffer with their terminator.
std::string hex(DWORD value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(value));
  return buf;
}

// The hexadecimal code stands in for the name when the table lacks it, so the number is reported
// even for an unlisted error.
std::string policy_text(HRESULT code) {
  std::string name = hex(static_cast<DWORD>(code));
  for (const auto& [value, known] : k_policy_errors) {
    if (value == code) name = known;
  }
  const std::string text = system_text(code);
  return text.empty() ? name : text + " (" + name + ")";
}

// "Windows refused the certificate chain: <policy>; <status meanings> (<names>)".
std::string refusal(DWORD status, HRESULT policy_error) {
  std::string meanings;
  std::string names;
  // Bits that no row names are kept here and printed as one hexadecimal number. A status of 0x44
  // matches CERT_TRUST_IS_REVOKED (0x4), leaves 0x40, and gives the names "CERT_TRUST_IS_REVOKED |
  // 0x00000040".
  DWORD left = status;
  for (const Named& e : k_trust_errors) {
    if ((status & e.flag) == 0) continue;
    left &= ~e.flag;
    meanings += (meanings.empty() ? "" : ", ") + std::string{e.meaning};
    names += (names.empty() ? "" : " | ") + std::string{e.name};
  }
  if (left != 0) names += (names.empty() ? "" : " | ") + hex(left);
  std::string text = "Windows does not trust the server's certificate chain";
  // Zero means the policy itself passed and the chain's status alone caused the refusal.
  if (policy_error != 0) text += ": " + policy_text(policy_error);
  if (!meanings.empty()) text += "; " + meanings;
  if (!names.empty()) text += " (" + names + ")";
  return text;
}

// Closes the store on every return path of the function below.
struct Store {
  HCERTSTORE h;
  ~Store() {
    if (h != nullptr) ::CertCloseStore(h, 0);
  }
};

}  // namespace

// Loads the sent certificates into a temporary store, has Windows build a chain from the first,
// then applies the SSL policy to that chain. Each early return leaves trusted false and sets a
// reason.
ChainVerdict verify_server_chain(const DerChain& sent, const std::string& host) {
  ChainVerdict out;
  if (sent.empty()) {
    out.reason = "the server sent no certificate";
    return out;
  }
  // The certificates the server sent beside its own, where Windows looks
  // for issuers first.
  Store extra{::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)};
  if (extra.h == nullptr) {
    out.reason = "cannot open a certificate store: " + last_error_text();
    return out;
  }
  // Set by the first pass of the loop and owned here: every return after that must free it.
  PCCERT_CONTEXT leaf = nullptr;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& der = sent[i];
    const BOOL added = ::CertAddEncodedCertificateToStore(extra.h, X509_ASN_ENCODING, der.data(),
                                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                                          i == 0 ? &leaf : nullptr);
    // Only the server's own certificate is indispensable. Another that cannot be added is left
    // out, and the chain is built from what remains.
    if (!added && i == 0) {
      out.reason = "Windows cannot read the server's certificate: " + last_error_text();
      return out;
    }
  }

  // The chain is requested for TLS server authentication. The cast is there because the structure
  // takes non-const strings.
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The current user's chain engine: the machine's roots, the user's own,
  // and Windows' automatic download of the roots it lists.
  if (!::CertGetCertificateChain(nullptr, leaf, nullptr, extra.h, &para, 0, nullptr, &chain)) {
    // The error text is read before the leaf is freed, since a later call may overwrite the
    // thread's last error.
    out.reason = "Windows cannot build the server's certificate chain: " + last_error_text();
    ::CertFreeCertificateContext(leaf);
    return out;
  }

  // A named variable because ssl keeps only a pointer into it, which must hold until the policy
  // check has run.
  std::wstring server = widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = k_ignore_name;
  ssl.pwszServerName = server.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // Kept apart from the policy's verdict, since both must pass. Revocation bits are masked out in
  // the test below: a status of 0x40 alone becomes 0 there and does not refuse.
  const DWORD chain_errors = chain->TrustStatus.dwErrorStatus;
  // The return value says only whether the check could be carried out; the verdict itself is in
  // status.dwError.
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    out.reason = "Windows cannot check the server's certificate chain: " + last_error_text();
  } else if (status.dwError != 0 || (chain_errors & ~k_revocation_unknown) != 0) {
    // The policy's verdict, and the chain's own errors besides: an
    // incomplete chain is refused even where a policy lets it pass.
    out.reason = refusal(chain_errors, static_cast<HRESULT>(status.dwError));
  } else if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    out.reason = "Windows built an empty certificate chain";
  } else {
    // The first simple chain starts at the server's certificate, and its elements run from there
    // towards the root, the order that built promises.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const CERT_CONTEXT* c = simple->rgpElement[i]->pCertContext;
      // The bytes are copied because the contexts belong to chain, which is freed below.
      out.built.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    // The one place where trust is granted, reached only after every check above has passed.
    out.trusted = true;
  }
  ::CertFreeCertificateChain(chain);
  ::CertFreeCertificateContext(leaf);
  return out;
}

}  // namespace vemra::platform::win32
