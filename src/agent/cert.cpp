// Certificate generation with OpenSSL and the certificate files on disk.
#include "agent/cert.hpp"

#include "tally/sanitize.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/data_dir.hpp"
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/trust_store.hpp"

namespace vemra::agent {
namespace {

// Serves as subject and issuer alike, which makes the certificate self-issued. It is passed to
// OpenSSL with length -1, so it must stay NUL-terminated, and a common name may have at most 64
// characters.
constexpr const char* k_common_name = "Vemra AI Tally Connector local agent";

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state and each smart pointer below stays as small as a raw one.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Takes the oldest entry of this thread's OpenSSL error queue, usually the root cause, and drops
// the rest so that a later failure cannot report a stale reason. With an empty queue the text is
// just `what`.
Error openssl_error(std::string_view what) {
  std::string text{what};
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error{text};
}

// PEM with CR LF line endings, as Windows tools and the files' readers expect.
std::string to_crlf(std::string_view lf) {
  std::string out;
  // A full PEM line is 64 characters plus LF, so one extra byte per 64 covers the added CRs, and
  // the 4 spare bytes cover the short lines.
  out.reserve(lf.size() + lf.size() / 64 + 4);
  for (const char c : lf) {
    // Expects bare LF input, which OpenSSL's PEM writers produce; text that already has CR LF
    // would end up with CR CR LF.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is not NUL-terminated, so the text is copied out
  // by length while the BIO still lives.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string{data, static_cast<std::size_t>(len)};
}

// Ownership moves in steps: the string goes into the name, then the name into the list. On failure
// this frees whatever has not been handed over yet, and `names` keeps its earlier entries.
bool add_general_name(GENERAL_NAMES* names, int type, const unsigned char* data, int len) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) return false;
  ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (s == nullptr || ASN1_STRING_set(s, data, len) != 1) {
    ASN1_STRING_free(s);
    GENERAL_NAME_free(gn);
    return false;
  }
  // From here `gn` owns `s`, so a failed push frees only `gn`; freeing `s` as well would be a
  // double free.
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(names, gn) == 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

Status place_pair(const std::filesystem::path& dir, const CertificatePem& pem, const AgentCertPaths& paths) {
  const auto cert_tmp = dir / "cert.pem.tmp";
  const auto key_tmp = dir / "key.pem.tmp";
  std::error_code ec;
  // The key is a secret: owner-only, like every file written through write_private_file.
  if (auto st = platform::write_private_file(key_tmp, pem.key); !st) return st;
  if (auto st = platform::write_private_file(cert_tmp, pem.cert); !st) {
    std::filesystem::remove(key_tmp, ec);
    return st;
  }
  // cert.pem is put in place last and removed first, so a present cert.pem
  // always belongs to the present key.pem; an interrupted swap leaves a lone
  // key.pem, which the next start replaces.
  std::filesystem::remove(paths.cert, ec);
  // Removing a file that does not exist is not an error, so a first start passes here. A
  // certificate that cannot be removed stops the swap before the old key is touched.
  if (ec) return Error{ec.message()};
  std::filesystem::rename(key_tmp, paths.key, ec);
  if (ec) return Error{ec.message()};
  std::filesystem::rename(cert_tmp, paths.cert, ec);
  if (ec) return Error{ec.message()};
  return Unit{};
}

}  // namespace


// The key is made first because the serial number is derived from its public half. Signing comes
// after every field and extension is set, since the signature covers them all.
Result<CertificatePem> generate_agent_certificate() {
  PkeyPtr key{EVP_EC_gen("P-256")};
  if (!key) return openssl_error("generate P-256 key");

  // An uncompressed P-256 point is 65 bytes: the marker 0x04, then 32 bytes each for X and Y.
  std::array<unsigned char, 65> point{};
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &point_len) != 1 ||
      point_len != 65 || point[0] != 0x04) {
    return openssl_error("encode public key");
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(point.data(), point.size(), digest.data());
  digest[0] &= 0x7F;  // a positive serial number
  // The first 20 digest bytes are read as a big-endian number. X.509 allows at most 20 octets;
  // with the top bit set, DER would add a leading zero byte and make 21. A first byte of 0x9C, for
  // example, has become 0x1C.
  BnPtr serial_bn{BN_bin2bn(digest.data(), 20, nullptr)};
  if (!serial_bn) return openssl_error("serial number");

  X509Ptr x{X509_new()};
  if (!x) return openssl_error("new certificate");
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return openssl_error("set version");
  if (BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return openssl_error("set serial number");
  }
  // This pointer belongs to the certificate and must not be freed. The subject is edited in place,
  // then copied as the issuer.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(k_common_name), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return openssl_error("set name");
  }
  // UTCTime for 1975 and GeneralizedTime for 4096, as X.509 requires for
  // dates before and from 2050.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") != 1) {
    return openssl_error("set validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return openssl_error("set public key");

  NamesPtr names{sk_GENERAL_NAME_new_null()};
  // An iPAddress entry holds the four raw address bytes in network order, not dotted text.
  static constexpr unsigned char k_loopback[] = {127, 0, 0, 1};
  // Clients match the host against these names, so both ways of addressing the loopback agent are
  // listed. The extension is added as an encoded copy, so `names` still frees its own list.
  if (!names || !add_general_name(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>("localhost"), 9) ||
      !add_general_name(names.get(), GEN_IPADD, k_loopback, 4) ||
      X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return openssl_error("set subjectAltName");
  }
  // Returns the signature's size, not 1, on success; only 0 means failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return openssl_error("sign certificate");

  BioPtr cert_bio{BIO_new(BIO_s_mem())};
  BioPtr key_bio{BIO_new(BIO_s_mem())};
  // The null cipher leaves the private key unencrypted, so its protection rests on the file's
  // permissions.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openssl_error("write PEM");
  }
  return CertificatePem{to_crlf(bio_text(cert_bio.get())), to_crlf(bio_text(key_bio.get()))};
}

Result<AgentCertPaths> ensure_agent_certificate(const std::filesystem::path& dir, std::ostream& out) {
  if (auto made = create_data_dir(dir); !made) return std::move(made).error();
  std::error_code ec;
  AgentCertPaths paths{dir / "cert.pem", dir / "key.pem"};
  // A path whose state cannot be read counts as absent. Only presence is tested, not content, and
  // if either file is missing both are replaced.
  const bool cert_present = std::filesystem::exists(paths.cert, ec) && !ec;
  const bool key_present = std::filesystem::exists(paths.key, ec) && !ec;
  if (cert_present && key_present) {
    out << "[OK]   reusing TLS cert from " << utf8_of(dir) << "\n" << std::flush;
    return paths;
  }
  out << "[OK]   generating self-signed TLS cert in " << utf8_of(dir) << "\n" << std::flush;
  // Generated in memory before anything on disk changes, so a failure here leaves the existing
  // files and the trust flag as they were.
  auto pem = generate_agent_certificate();
  if (!pem) return std::move(pem).error();
  // A new certificate must be registered again; a stale flag would stop that.
  std::filesystem::remove(dir / "cert_trusted.flag", ec);
  if (auto placed = place_pair(dir, *pem, paths); !placed) return std::move(placed).error();
  return paths;
}

// Gives the SHA-1 digest of the DER form as 40 uppercase hex digits without separators, the form
// in which Windows identifies a certificate. Only the first certificate in the file is read.
Result<std::string> certificate_thumbprint(const std::filesystem::path& cert_path) {
  auto pem = platform::read_file(cert_path);
  if (!pem) return std::move(pem).error();
  // The BIO reads from `pem` without copying it, so `pem` must outlive it.
  BioPtr bio{BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()))};
  if (!bio) return openssl_error("read certificate");
  X509Ptr x{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
  if (!x) return openssl_error("read certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(x.get(), EVP_sha1(), digest, &length) != 1) return openssl_error("certificate digest");
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3A becomes "3A".
    hex.push_back(k_hex[digest[i] >> 4]);
    hex.push_back(k_hex[digest[i] & 0x0f]);
  }
  return hex;
}

namespace {

// A missing or unwritable thumbprint only means an uninstall cannot remove
// the certificate; the agent works the same.
void record_thumbprint(const std::filesystem::path& dir, const std::filesystem::path& cert_path) {
  if (auto thumbprint = certificate_thumbprint(cert_path)) {
    (void)platform::write_private_file(dir / THUMBPRINT_FILE, *thumbprint);
  }
}

}  // namespace

// Returns nothing when the certificate is already marked as trusted or has just been registered,
// otherwise the warning text. A failed attempt writes no flag, so the next start tries again.
std::optional<std::string> trust_agent_certificate(const std::filesystem::path& dir,
                                                   const std::filesystem::path& cert_path,
                                                   const platform::CommandRunner& run, std::ostream& out,
                                                   std::ostream& err) {
  const auto flag = dir / "cert_trusted.flag";
  std::error_code ec;
  if (std::filesystem::exists(flag, ec) && !ec) {
    // Fills in a thumbprint that is missing although the flag exists, without running the
    // registration again.
    if (!std::filesystem::exists(dir / THUMBPRINT_FILE, ec)) record_thumbprint(dir, cert_path);
    return std::nullopt;
  }
  out << "[OK]   registering cert in " << platform::user_trust_store_name() << " (may prompt once)...\n"
      << std::flush;
  auto result = platform::add_to_user_trust_store(cert_path, run);
  std::optional<std::string> warning;
  // Two failures are kept apart: the command could not be run at all, or it ran and did not exit
  // with 0. A missing exit code compares unequal to 0 and so counts as the second.
  if (!result) {
    warning = "could not run certutil: " + result.error().message() + "; browser cert warning will persist";
  } else if (result->exit_code != 0) {
    // Tests whether a code is present, not whether it is nonzero: exit code 5 gives "Some(5)", no
    // code gives "None".
    const std::string code = result->exit_code ? "Some(" + std::to_string(*result->exit_code) + ")" : "None";
    // The command's error output need not be UTF-8, so it is repaired before it is trimmed and
    // passed on to the log and the notice.
    const std::string text = tally::repair_utf8(result->err);
    warning = "certutil exited " + code + "; browser cert warning will persist. stderr: " + std::string{trim_unicode(text)};
  }
  if (warning) {
    err << "[WARN] " << *warning << "\n" << std::flush;
    return warning;
  }
  // Only its presence matters; a failed write just repeats the step next time.
  (void)platform::write_private_file(flag, "1");
  record_thumbprint(dir, cert_path);
  out << "[OK]   cert trusted \xE2\x80\x94 browsers will no longer warn\n" << std::flush;
  return std::nullopt;
}

}  // namespace vemra::agent
