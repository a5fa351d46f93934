// Certificate generation with OpenSSL and the certificate files on disk.
#include "agent/cert.hpp"

#include "tally/sanitize.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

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
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/trust_store.hpp"

namespace vemra::agent {
namespace {

// Serves as subject and issuer alike, which makes the certificate self-issued. It is passed to
// OpenSSL with length -1, so it must stay NUL-terminated, and a common name may have at most 64
// characters.
constexpr const char* k_common_name = "Vemra AI Tally Connector local agent";

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

constexpr const char* k_trusted_flag = "cert_trusted.flag";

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

// Adds an extension written as in openssl.cnf, e.g. "critical,CA:FALSE".
bool add_extension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtensionPtr ext{X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value)};
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

Result<std::string> certificate_pem(X509* x) {
  BioPtr bio{BIO_new(BIO_s_mem())};
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return openssl_error("write PEM");
  return to_crlf(bio_text(bio.get()));
}

// Every certificate of a PEM text, in order; text that is not one is skipped
// by OpenSSL's reader, and damaged text ends the list.
std::vector<X509Ptr> read_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!bio) return certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  ERR_clear_error();  // the reader ends on an error at the end of the text
  return certs;
}

Result<std::string> thumbprint_of(const X509* x) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(x, EVP_sha1(), digest, &length) != 1) return openssl_error("certificate digest");
  return hex_encode(std::span<const std::uint8_t>(digest, length), HexCase::Upper);
}

// The profile generate_agent_certificate writes: no issuer (its keyUsage
// leaves out keyCertSign), a TLS server only. Certificates of earlier
// versions had none of these extensions, and a trust store that takes such a
// certificate as a root also trusts whatever its key signs.
bool serves_only(X509* x) {
  const std::uint32_t flags = X509_get_extension_flags(x);
  return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) == 0 && (flags & EXFLAG_KUSAGE) != 0 &&
         (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) == 0 && (flags & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(x) & XKU_SSL_SERVER) != 0;
}

// Adds `old` to the certificates waiting to be taken out of the trust store,
// once: an interrupted replacement may offer the same one again.
Status retire(const std::filesystem::path& dir, X509* old) {
  auto pem = certificate_pem(old);
  if (!pem) return std::move(pem).error();
  const auto path = dir / RETIRED_CERT_FILE;
  std::error_code ec;
  std::string waiting;
  if (std::filesystem::exists(path, ec)) {
    auto text = platform::read_file(path);
    if (!text) return std::move(text).error();
    waiting = std::move(*text);
  }
  if (waiting.find(*pem) != std::string::npos) return Unit{};
  return platform::write_private_file(path, waiting + *pem);
}

Status place_pair(const std::filesystem::path& dir, const CertificatePem& pem, const AgentCertPaths& paths) {
  const auto cert_tmp = dir / "cert.pem.tmp";
  const auto key_tmp = dir / "key.pem.tmp";
  // The key is a secret: owner-only, like every file written through write_private_file.
  if (auto st = platform::write_private_file(key_tmp, pem.key); !st) return st;
  if (auto st = platform::write_private_file(cert_tmp, pem.cert); !st) {
    (void)platform::remove_file(key_tmp);
    return st;
  }
  // cert.pem is put in place last and removed first, so a present cert.pem
  // always belongs to the present key.pem; an interrupted swap leaves a lone
  // key.pem, which the next start replaces.
  if (auto st = platform::remove_file(paths.cert); !st) return st;
  if (auto st = platform::replace_file(key_tmp, paths.key); !st) return st;
  return platform::replace_file(cert_tmp, paths.cert);
}

}  // namespace


Result<CertificatePem> generate_agent_certificate() {
  PkeyPtr key{EVP_EC_gen("P-256")};
  if (!key) return openssl_error("generate P-256 key");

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
  BnPtr serial_bn{BN_bin2bn(digest.data(), 20, nullptr)};
  if (!serial_bn) return openssl_error("serial number");

  X509Ptr x{X509_new()};
  if (!x) return openssl_error("new certificate");
  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return openssl_error("set version");
  if (BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return openssl_error("set serial number");
  }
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

  // A TLS server and nothing else: no issuer, so its key, readable by every
  // program of the user, cannot make certificates for other sites that the
  // trust store would accept.
  if (!add_extension(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_extension(x.get(), NID_ext_key_usage, "serverAuth")) {
    return openssl_error("set key usage");
  }

  NamesPtr names{sk_GENERAL_NAME_new_null()};
  static constexpr unsigned char k_loopback[] = {127, 0, 0, 1};
  if (!names || !add_general_name(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>("localhost"), 9) ||
      !add_general_name(names.get(), GEN_IPADD, k_loopback, 4) ||
      X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return openssl_error("set subjectAltName");
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return openssl_error("sign certificate");

  auto cert_pem = certificate_pem(x.get());
  if (!cert_pem) return std::move(cert_pem).error();
  BioPtr key_bio{BIO_new(BIO_s_mem())};
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openssl_error("write PEM");
  }
  return CertificatePem{std::move(*cert_pem), to_crlf(bio_text(key_bio.get()))};
}

Result<AgentCertPaths> ensure_agent_certificate(const std::filesystem::path& dir, std::ostream& out) {
  if (auto made = create_data_dir(dir); !made) return std::move(made).error();
  std::error_code ec;
  AgentCertPaths paths{dir / "cert.pem", dir / "key.pem"};
  const bool cert_present = std::filesystem::exists(paths.cert, ec) && !ec;
  const bool key_present = std::filesystem::exists(paths.key, ec) && !ec;
  // The certificate being replaced, if it can be read: it may be in the
  // trust store. A damaged file is reused as it stands, and loading it into
  // the TLS configuration reports the damage.
  std::vector<X509Ptr> existing;
  if (cert_present) {
    if (auto text = platform::read_file(paths.cert)) existing = read_certificates(*text);
  }
  if (cert_present && key_present) {
    if (existing.empty() || serves_only(existing.front().get())) {
      out << "[OK]   reusing TLS cert from " << utf8_of(dir) << "\n" << std::flush;
      return paths;
    }
    out << "[OK]   replacing TLS cert in " << utf8_of(dir)
        << ": the old one could also sign certificates for other sites\n"
        << std::flush;
    log::info(log::TARGET_AGENT,
              "replacing the TLS cert in {}: the old one could also sign certificates for other sites; it is "
              "taken out of the {} before the new one is put in",
              utf8_of(dir), platform::user_trust_store_name());
  } else {
    out << "[OK]   generating self-signed TLS cert in " << utf8_of(dir) << "\n" << std::flush;
  }
  auto pem = generate_agent_certificate();
  if (!pem) return std::move(pem).error();
  if (!existing.empty()) {
    if (auto st = retire(dir, existing.front().get()); !st) return std::move(st).error();
  }
  // A new certificate must be registered again; a stale flag would stop that.
  std::filesystem::remove(dir / k_trusted_flag, ec);
  if (auto placed = place_pair(dir, *pem, paths); !placed) return std::move(placed).error();
  return paths;
}

Result<std::string> certificate_thumbprint(const std::filesystem::path& cert_path) {
  auto pem = platform::read_file(cert_path);
  if (!pem) return std::move(pem).error();
  BioPtr bio{BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()))};
  if (!bio) return openssl_error("read certificate");
  X509Ptr x{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
  if (!x) return openssl_error("read certificate");
  return thumbprint_of(x.get());
}

namespace {

// A missing or unwritable thumbprint only means an uninstall cannot remove
// the certificate; the agent works the same.
void record_thumbprint(const std::filesystem::path& dir, const std::filesystem::path& cert_path) {
  if (auto thumbprint = certificate_thumbprint(cert_path)) {
    (void)platform::write_private_file(dir / THUMBPRINT_FILE, *thumbprint);
  }
}

// The text of a certutil run that did not succeed, ending in what that means
// for the user, or nothing when it succeeded.
std::optional<std::string> tool_failure(const Result<platform::CommandOutput>& result, std::string_view meaning) {
  if (!result) return "could not run certutil: " + result.error().message() + "; " + std::string{meaning};
  if (result->exit_code == 0) return std::nullopt;
  const std::string code = result->exit_code ? "Some(" + std::to_string(*result->exit_code) + ")" : "None";
  const std::string text = tally::repair_utf8(result->err);
  return "certutil exited " + code + "; " + std::string{meaning} + ". stderr: " + std::string{trim_unicode(text)};
}

// Takes the certificates of RETIRED_CERT_FILE out of the trust store before a
// successor goes in; on failure the record stays for the next start.
std::optional<std::string> remove_retired(const std::filesystem::path& dir, const platform::CommandRunner& run,
                                          std::ostream& out) {
  const auto record = dir / RETIRED_CERT_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(record, ec) || ec) return std::nullopt;
  std::vector<std::string> thumbprints;
  if (auto text = platform::read_file(record)) {
    for (const auto& x : read_certificates(*text)) {
      if (auto thumbprint = thumbprint_of(x.get())) thumbprints.push_back(std::move(*thumbprint));
    }
  }
  if (!thumbprints.empty()) {
    out << "[OK]   removing the replaced cert from " << platform::user_trust_store_name() << " (may prompt once)...\n"
        << std::flush;
  }
  for (const auto& thumbprint : thumbprints) {
    if (auto failure = tool_failure(platform::remove_from_user_trust_store(thumbprint, run),
                                    "it stays trusted and the new cert is registered once it is gone")) {
      return "removing the replaced cert: " + *failure;
    }
  }
  // The uninstaller removes what THUMBPRINT_FILE names; that is gone now.
  if (auto recorded = platform::read_file(dir / THUMBPRINT_FILE)) {
    for (const auto& thumbprint : thumbprints) {
      if (*recorded == thumbprint) std::filesystem::remove(dir / THUMBPRINT_FILE, ec);
    }
  }
  std::filesystem::remove(record, ec);
  if (!thumbprints.empty()) out << "[OK]   replaced cert removed\n" << std::flush;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> trust_agent_certificate(const std::filesystem::path& dir,
                                                   const std::filesystem::path& cert_path,
                                                   const platform::CommandRunner& run, std::ostream& out,
                                                   std::ostream& err) {
  const auto refused = dir / TRUST_REFUSED_FILE;
  std::error_code ec;
  if (std::filesystem::exists(refused, ec) && !ec) {
    log::info(log::TARGET_AGENT,
              "the TLS cert of the local HTTPS service is not registered in the {}: it was refused before; delete "
              "{} to be asked again at the next start",
              platform::user_trust_store_name(), utf8_of(refused));
    return std::nullopt;
  }
  // Recorded so that the next start does not ask again; a failed write only
  // means it does.
  const auto refuse = [&](std::string warning) {
    err << "[WARN] " << warning << "\n" << std::flush;
    (void)platform::write_private_file(refused, warning);
    return warning;
  };
  std::optional<std::string> warning = remove_retired(dir, run, out);
  if (warning) return refuse(std::move(*warning));
  const auto flag = dir / k_trusted_flag;
  if (std::filesystem::exists(flag, ec) && !ec) {
    if (!std::filesystem::exists(dir / THUMBPRINT_FILE, ec)) record_thumbprint(dir, cert_path);
    return std::nullopt;
  }
  out << "[OK]   registering cert in " << platform::user_trust_store_name() << " (may prompt once)...\n"
      << std::flush;
  warning = tool_failure(platform::add_to_user_trust_store(cert_path, run), "browser cert warning will persist");
  if (warning) return refuse(std::move(*warning));
  // Only its presence matters; a failed write just repeats the step next time.
  (void)platform::write_private_file(flag, "1");
  record_thumbprint(dir, cert_path);
  out << "[OK]   cert trusted \xE2\x80\x94 browsers will no longer warn\n" << std::flush;
  return std::nullopt;
}

}  // namespace vemra::agent
