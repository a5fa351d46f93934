// The agent certificate: its profile, its files and the trust step.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "agent/cert.hpp"
#include "core/utf8_path.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/openssl_text.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

using test::asn1_time_text;
using test::pem_of;
using test::read_file;
using test::TempDir;
using test::write_file;

// Owns both handles and frees them at the end of the scope. The OpenSSL free functions accept
// null, so a half-filled object is destroyed without trouble. It has no copy handling: a copy
// would free the same handles twice, so it is kept as a local and passed by reference.
struct Parsed {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Parsed() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Reports failure through null pointers, so callers must check p.cert and p.key before use. It
// overwrites the two pointers without freeing them, so each Parsed may be filled once.
void parse(const CertificatePem& pem, Parsed& p) {
  // The memory BIO reads the string's own bytes without copying them, so pem must live until
  // BIO_free below. The decoded objects hold their own data and may outlive it.
  BIO* cb = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  BIO* kb = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  p.cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  p.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
}

// Every line ends in CR LF, base64 lines hold 64 characters at most, and the
// block has the given label.
void expect_pem_layout(const std::string& pem, const std::string& label) {
  // Needed before the next line: on a shorter string size() - 2 would wrap round and substr would
  // throw. A failed ASSERT here leaves this helper, not the test that called it.
  ASSERT_GE(pem.size(), 2u);
  EXPECT_EQ(pem.substr(pem.size() - 2), "\r\n");
  // rfind with start position 0 can match at the very beginning alone, so this is a prefix test.
  EXPECT_EQ(pem.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u) << pem;
  std::size_t pos = 0;
  std::size_t full_lines = 0;
  // Takes one line per round. For "AB\r\n" the break is found at 2, the line is "AB" and pos
  // becomes 4, the size, which ends the loop.
  while (pos < pem.size()) {
    const auto end = pem.find("\r\n", pos);
    // Without this stop a missing break would give npos, and npos + 2 wraps to 1, so the loop
    // would start over instead of ending.
    ASSERT_NE(end, std::string::npos);
    const std::string line = pem.substr(pos, end - pos);
    // Lines are split at CR LF, so a bare LF would remain inside a line and show up here.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The BEGIN and END lines start with dashes and are left out of the length rule.
    if (line.rfind("-----", 0) != 0) {
      EXPECT_LE(line.size(), 64u);
      if (line.size() == 64) ++full_lines;
    }
    pos = end + 2;
  }
  // An upper limit alone would also accept a block wrapped at 48 characters; one line of exactly
  // 64 shows where the wrapping happens.
  EXPECT_GE(full_lines, 1u);
}

// Turns an OpenSSL free function into a deleter type. The function is a template argument, so the
// deleter has no state and a default-constructed one works; unique_ptr does not call it for a null
// pointer.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

// One extension in OpenSSL's configuration syntax. A leading "critical," in the text sets the
// critical flag, so "critical,CA:TRUE" gives a critical basicConstraints.
struct Ext {
  int nid;
  const char* value;  // as in openssl.cnf
};

// A certificate for `common_name` with `exts`, valid from yesterday for a
// month, signed by `issuer_key` in the name of `issuer`, or self-signed.
Cert make_cert(EVP_PKEY* key, const char* common_name, const std::vector<Ext>& exts, X509* issuer = nullptr,
               EVP_PKEY* issuer_key = nullptr) {
  // Counts up across the whole process, the first certificate getting 2. Several certificates here
  // share one issuer name, and NSS refuses two different certificates with the same issuer and
  // serial number.
  static long serial = 1;
  Cert x{X509_new()};
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  // The first -1 has the length taken from the terminating zero, the second appends the entry at
  // the end of the name.
  X509_NAME_add_entry_by_NID(X509_get_subject_name(x.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate's own subject is copied, so the subject must be filled in
  // before this line.
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer != nullptr ? issuer : x.get()));
  // Offsets are in seconds from now: one day back, and 30 * 86400 = 2592000 seconds ahead. The day
  // back keeps the start of validity clear of the present moment.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 86400);
  X509_set_pubkey(x.get(), key);
  for (const auto& e : exts) {
    X509V3_CTX ctx;
    // The context is an uninitialised local; this clears its configuration database pointer, which
    // the next call does not fill in.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, e.nid, e.value);
    EXPECT_NE(ext, nullptr) << e.value;
    // The certificate stores a copy, so the extension is freed right after. The free call also
    // accepts the null left by a value that did not parse.
    if (ext != nullptr) X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above; a change after it
  // would make the signature wrong. X509_sign returns the signature's length, or 0 when it fails.
  EXPECT_NE(X509_sign(x.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()), 0);
  return x;
}

Key new_key() { return Key{EVP_EC_gen("P-256")}; }

// A site certificate such as a neighbour would make with a key it found.
Cert site_cert(X509* issuer, EVP_PKEY* issuer_key) {
  // The key is dropped on return, while the certificate keeps its own hold on the public half.
  // That is enough here, because the leaf is verified and never used to serve TLS.
  Key key = new_key();
  return make_cert(key.get(), "www.bank.example",
                   {{NID_subject_alt_name, "DNS:www.bank.example"}, {NID_ext_key_usage, "serverAuth"}}, issuer,
                   issuer_key);
}

// The certificate pair earlier versions wrote: the same name and host names,
// but subjectAltName its only extension.
struct OldPair {
  // Must be declared before cert, whose initialiser signs with it; members are built in the order
  // they are declared.
  Key key = new_key();
  Cert cert = make_cert(key.get(), "Vemra AI Tally Connector local agent",
                        {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}});
};

// X509_V_OK when `leaf` verifies as a TLS server for `host` with `anchor` as
// the only trusted certificate, otherwise OpenSSL's reason.
int verify(X509* anchor, X509* leaf, const char* host) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so the anchor still belongs to the caller after the store
  // is freed.
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The null argument means no intermediate certificates are offered, so a leaf passes only by
  // being the anchor or by being issued directly by it.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // Without a purpose the chain would not be checked for TLS server use, in the leaf's extended
  // key usage or in what its issuer may sign.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  // A length of 0 has OpenSSL measure the host name itself. A name that does not match then fails
  // the verification like a broken chain does.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  const int ok = X509_verify_cert(ctx);
  // Read before the context is freed, since the reason is stored in it.
  const int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // A failed run whose stored reason is still X509_V_OK is turned into X509_V_ERR_UNSPECIFIED, so
  // that a caller comparing with X509_V_OK cannot take it for success.
  return ok == 1 ? X509_V_OK : (error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error);
}

TEST(AgentCertificate, ProfileIsExact) {
  auto pem = generate_agent_certificate();
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  expect_pem_layout(pem->cert, "CERTIFICATE");
  expect_pem_layout(pem->key, "PRIVATE KEY");
  Parsed p;
  parse(*pem, p);
  ASSERT_NE(p.cert, nullptr);
  ASSERT_NE(p.key, nullptr);

  EXPECT_EQ(X509_get_version(p.cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(p.cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);
  EVP_PKEY* pub = X509_get0_pubkey(p.cert);
  EXPECT_EQ(X509_verify(p.cert, pub), 1) << "self-signed with its own key";
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen), 1);
  // OpenSSL's own name for the curve that new_key() asks for as P-256.
  EXPECT_STREQ(group, "prime256v1");

  // Serial: first 20 bytes of SHA-256 over the uncompressed point, top bit clear.
  unsigned char point[65];
  size_t plen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen), 1);
  // An uncompressed P-256 point is one format byte and two coordinates of 32 bytes: 1 + 32 + 32 =
  // 65. A compressed point would have 33 bytes and hash to another serial number.
  ASSERT_EQ(plen, 65u);
  unsigned char digest[32];
  SHA256(point, 65, digest);
  // For example 0xF3 becomes 0x73. With the top bit set, the DER encoding would need a leading
  // zero byte to stay positive, making 21 bytes where X.509 allows 20.
  digest[0] &= 0x7F;
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(p.cert), nullptr);
  // Compared as numbers, so leading zero bytes dropped by the certificate's encoding make no
  // difference.
  EXPECT_EQ(BN_cmp(want, got), 0);
  BN_free(want);
  BN_free(got);

  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(p.cert), X509_get_issuer_name(p.cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(p.cert)), 1);
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_get_subject_name(p.cert), NID_commonName, -1), 0);

  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(p.cert)), "Jan  1 00:00:00 1975 GMT");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(p.cert)), "Jan  1 00:00:00 4096 GMT");
  // X.509 writes dates up to 2049 as UTCTime with a two-digit year, where 75 is read as 1975, and
  // later ones as GeneralizedTime. The text comparison above would not notice the wrong type.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(p.cert)), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(p.cert)), V_ASN1_GENERALIZEDTIME);

  // Exactly these extensions, in this order; no key identifiers.
  struct Extension {
    int nid;
    int critical;
  };
  constexpr Extension k_extensions[] = {{NID_basic_constraints, 1},
                                        {NID_key_usage, 1},
                                        {NID_ext_key_usage, 0},
                                        {NID_subject_alt_name, 0}};
  // An ASSERT because the loop below indexes k_extensions by the certificate's count; with a
  // larger count it would read past the array.
  ASSERT_EQ(X509_get_ext_count(p.cert), static_cast<int>(std::size(k_extensions)));
  for (int i = 0; i < X509_get_ext_count(p.cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(p.cert, i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), k_extensions[i].nid) << "extension " << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), k_extensions[i].critical) << "extension " << i;
  }

  // Read back as a verifier reads them: no CA, signing and key exchange for
  // TLS, a TLS server and nothing else.
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(p.cert, NID_basic_constraints, nullptr, nullptr));
  // X509_get_ext_d2i gives null for an extension that is missing, unreadable or present twice, so
  // this covers all three. The decoded object belongs to the test and is freed below.
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(p.cert, NID_key_usage, nullptr, nullptr));
  ASSERT_NE(usage, nullptr);
  // keyUsage defines nine bits, 0 to 8. Its encoding drops trailing zero bits, and asking for a
  // bit beyond the stored length gives 0, so the loop may go through all nine.
  for (int bit = 0; bit < 9; ++bit) {
    // Bit 0 digitalSignature and bit 2 keyEncipherment; bit 5 keyCertSign stays off.
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage, bit), bit == 0 || bit == 2 ? 1 : 0) << "keyUsage bit " << bit;
  }
  ASN1_BIT_STRING_free(usage);
  // The two flags are 0x80 and 0x20, together 0xA0. For a certificate without the extension
  // OpenSSL returns all bits set, which fails this comparison too.
  EXPECT_EQ(X509_get_key_usage(p.cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(p.cert, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(purposes, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(purposes), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(purposes);
  EXPECT_EQ(X509_check_ca(p.cert), 0);
  EXPECT_EQ(X509_check_purpose(p.cert, X509_PURPOSE_SSL_SERVER, 0), 1) << "a TLS server";
  // The last argument 1 asks whether the certificate could act as an issuer for this purpose,
  // where 0 on the line above asks about the certificate itself.
  EXPECT_EQ(X509_check_purpose(p.cert, X509_PURPOSE_SSL_SERVER, 1), 0) << "no issuer of TLS servers";
  EXPECT_EQ(X509_check_purpose(p.cert, X509_PURPOSE_SSL_CLIENT, 0), 0) << "no TLS client";

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p.cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 1);
  // The type is asserted before the name is read, because GENERAL_NAME holds a union and another
  // type would make dNSName the wrong member.
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns->d.dNSName))),
            "localhost");
  ASSERT_EQ(ip->type, GEN_IPADD);
  // An IPv4 address is stored as four raw bytes, not as text. The length is checked first so that
  // memcmp stays inside them.
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(ip->d.iPAddress), "\x7f\x00\x00\x01", 4), 0);
  GENERAL_NAMES_free(names);

  // Host name checks as a TLS client performs them.
  EXPECT_EQ(X509_check_host(p.cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(p.cert, "127.0.0.1", 0), 1);
  // A mismatch gives 0 and an internal error a negative number, so the test rules out 1 instead of
  // expecting one value.
  EXPECT_NE(X509_check_host(p.cert, "example.com", 0, 0, nullptr), 1);
}

// Both pairs come from the same process, so a key cached between calls would show. The serial
// number is derived from the public key, so a new key changes the certificate as well.
TEST(AgentCertificate, EveryKeyIsNew) {
  auto a = generate_agent_certificate();
  auto b = generate_agent_certificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->cert, b->cert);
}

// The key beside the certificate is readable by every program of the user:
// what it signs must not borrow the certificate's trust.
TEST(AgentCertificate, ItsKeyCannotVouchForAnotherSite) {
  auto pem = generate_agent_certificate();
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  Parsed agent;
  parse(*pem, agent);
  ASSERT_NE(agent.cert, nullptr);

  // Trusted for itself: the browser's view of https://localhost:9100.
  EXPECT_EQ(verify(agent.cert, agent.cert, "localhost"), X509_V_OK);

  // The same check accepts a site certificate from a real issuer, so it is
  // the agent certificate's profile that refuses the one its key signs.
  Key ca_key = new_key();
  // The control case: this issuer has the CA flag and the right to sign certificates. If its leaf
  // did not verify, a refusal of the agent's leaf would prove nothing.
  Cert ca = make_cert(ca_key.get(), "Test CA",
                      {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
  Cert from_ca = site_cert(ca.get(), ca_key.get());
  EXPECT_EQ(verify(ca.get(), from_ca.get(), "www.bank.example"), X509_V_OK);

  Cert from_agent = site_cert(agent.cert, agent.key);
  // Shows that the signature itself is correct, so the refusal on the next line cannot come from a
  // badly made leaf.
  EXPECT_EQ(X509_verify(from_agent.get(), agent.key), 1) << "signed with key.pem";
  EXPECT_NE(verify(agent.cert, from_agent.get(), "www.bank.example"), X509_V_OK);
  // Pins the reason: the agent certificate's keyUsage lacks keyCertSign. The verification above
  // just has to fail, with whatever error it meets first.
  EXPECT_EQ(X509_check_issued(agent.cert, from_agent.get()), X509_V_ERR_KEYUSAGE_NO_CERTSIGN);
}

TEST(AgentCertificateFiles, GeneratesOwnerOnlyKeyThenReuses) {
  TempDir tmp;
  // The test does not create this directory, so the call must also make it.
  const auto dir = tmp.path() / "data";
  std::ostringstream out;
  auto paths = ensure_agent_certificate(dir, out);
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(paths->cert, dir / "cert.pem");
  EXPECT_EQ(paths->key, dir / "key.pem");
  EXPECT_EQ(out.str(), "[OK]   generating self-signed TLS cert in " + utf8_of(dir) + "\n");
  EXPECT_TRUE(test::private_file(paths->key));
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "key.pem.tmp"));
  Parsed p;
  // The temporary pair lives until the end of this statement, long enough for parse to read its
  // strings.
  parse({read_file(paths->cert), read_file(paths->key)}, p);
  ASSERT_NE(p.cert, nullptr);
  EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);

  const std::string cert_before = read_file(paths->cert);
  std::ostringstream again;
  ASSERT_TRUE(ensure_agent_certificate(dir, again).ok());
  EXPECT_EQ(again.str(), "[OK]   reusing TLS cert from " + dir.string() + "\n");
  // Equal bytes show that the file was really kept; the printed line alone would not prove it.
  EXPECT_EQ(read_file(paths->cert), cert_before);
}

TEST(AgentCertificateFiles, ALoneFileIsReplacedByAMatchingPairAndTheFlagGoes) {
  // Either file alone is useless, so both halves are tried. The flag belongs to the earlier
  // certificate and would otherwise keep the new one from being registered.
  for (const char* lone : {"cert.pem", "key.pem"}) {
    TempDir tmp;
    write_file(tmp.path() / lone, "stale");
    write_file(tmp.path() / "cert_trusted.flag", "1");
    std::ostringstream out;
    auto paths = ensure_agent_certificate(tmp.path(), out);
    ASSERT_TRUE(paths.ok()) << paths.error().message();
    EXPECT_NE(out.str().find("generating"), std::string::npos);
    EXPECT_NE(read_file(tmp.path() / lone), "stale");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cert_trusted.flag"))
        << "a new certificate must be registered again";
    Parsed p;
    parse({read_file(paths->cert), read_file(paths->key)}, p);
    ASSERT_NE(p.cert, nullptr);
    EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);
  }
}

TEST(AgentCertificateFiles, FailedWriteLeavesNoMismatchedPair) {
  TempDir tmp;
  // A certificate without a key makes the call generate a new pair, which is what brings it to the
  // failing write.
  write_file(tmp.path() / "cert.pem", "old cert");
  // The certificate's temporary file cannot be written.
  std::filesystem::create_directory(tmp.path() / "cert.pem.tmp");
  std::ostringstream out;
  // The directory standing under the temporary name makes the write fail whatever rights the user
  // has. The checks after it require the earlier state: the old certificate unchanged, and no key
  // or temporary key beside it.
  EXPECT_FALSE(ensure_agent_certificate(tmp.path(), out).ok());
  EXPECT_EQ(read_file(tmp.path() / "cert.pem"), "old cert");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "key.pem")) << "no new key beside the old certificate";
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "key.pem.tmp"));
}

// A stand-in for the trust-store tool that records its calls.
struct FakeTool {
  // Calls are kept in order, including those answered with an error. Tests fill the struct as {{},
  // answer}: an empty list, then the function that plays the tool.
  std::vector<platform::Command> calls;
  std::function<Result<platform::CommandOutput>(const platform::Command&)> answer;
  platform::CommandRunner runner() {
    // The runner holds a pointer to this object, so the FakeTool must stay in place and outlive
    // the runner. It also reads answer at call time, so a test may change the answer between
    // calls.
    return [this](const platform::Command& c) {
      calls.push_back(c);
      return answer(c);
    };
  }
};

// The trust-store tool's verbs: list (or look up) a certificate, delete it,
// add one.
#ifdef _WIN32
constexpr const char* k_list = "-store";
constexpr const char* k_delete = "-delstore";
constexpr const char* k_add = "-addstore";
// On Windows the verb may follow an optional "-f": in {"-user", "-f", "-addstore", ...} it is
// argument 2, without "-f" it is argument 1.
std::string verb(const platform::Command& c) { return c.args.at(1) == "-f" ? c.args.at(2) : c.args.at(1); }
#else
constexpr const char* k_list = "-L";
constexpr const char* k_delete = "-D";
constexpr const char* k_add = "-A";
// NSS's certutil takes its verb first. at() throws on an empty argument list, so such a call fails
// the test instead of reading out of bounds.
std::string verb(const platform::Command& c) { return c.args.at(0); }
#endif

// A data directory as an earlier version left it: an old-profile pair,
// trusted, with its thumbprint recorded and the pairing token beside it; and
// the user's trust store, holding that certificate, behind the tool stand-in.
class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    // An NSS database for the Linux store to remove from.
    std::filesystem::create_directories(home_.path() / ".pki" / "nssdb");
    write_file(home_.path() / ".pki" / "nssdb" / "cert9.db", "");
    write_file(dir_.path() / "cert.pem", pem_of(old_.cert.get()));
    write_file(dir_.path() / "key.pem", pem_of(old_.key.get()));
    write_file(dir_.path() / "token.txt", k_token);
    write_file(dir_.path() / "cert_trusted.flag", "1");
    // Taken now because the first start() replaces cert.pem, while removal_target() needs the old
    // certificate's thumbprint afterwards.
    old_thumbprint_ = certificate_thumbprint(dir_.path() / "cert.pem").value();
    write_file(dir_.path() / THUMBPRINT_FILE, old_thumbprint_);
    tool_.answer = [this](const platform::Command& c) -> Result<platform::CommandOutput> {
      // An Error stands for a tool that could not be started, as opposed to one that ran and gave
      // a non-zero exit code.
      if (!tool_runs_) return Error{"No such file or directory"};
      const std::string v = verb(c);
      // Exit code 0 means the certificate was found and 1 that it was not. After a successful
      // delete the next listing gives 1, which ends the removal on Linux.
      if (v == k_list) return platform::CommandOutput{old_in_store_ ? 0 : 1, "", ""};
      if (v == k_delete) {
        // The pretend store changes on a successful delete alone, so after a declined one a later
        // listing still finds the old certificate.
        if (delete_exit_ == 0) old_in_store_ = false;
        return platform::CommandOutput{delete_exit_, "", delete_exit_ == 0 ? "" : "declined\r\n"};
      }
      return platform::CommandOutput{0, "", ""};
    };
  }

  // The certificate steps of one start of the agent.
  void start() {
    // Output and calls are emptied first, so that after a second start() a test sees what that
    // start did and nothing from the one before. The files and the pretend store carry over, as
    // between real starts.
    out_.str("");
    err_.str("");
    tool_.calls.clear();
    auto paths = ensure_agent_certificate(dir_.path(), out_);
    ASSERT_TRUE(paths.ok()) << paths.error().message();
    // Runs after ensure_agent_certificate, which puts the new pair in place; by now cert.pem is
    // the new certificate and the old one remains to be taken out of the store.
    warning_ = trust_agent_certificate(dir_.path(), paths->cert, tool_.runner(), out_, err_);
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> v;
    for (const auto& c : tool_.calls) v.push_back(verb(c));
    return v;
  }
  // What the removal names: the certificate's thumbprint on Windows, the
  // agent's nickname in NSS.
  std::string removal_target() const {
#ifdef _WIN32
    return old_thumbprint_;
#else
    return "Vemra AI Tally Connector local agent";
#endif
  }
  bool exists(const char* name) const { return std::filesystem::exists(dir_.path() / name); }
  std::string replacing_line() const {
    return "[OK]   replacing TLS cert in " + utf8_of(dir_.path()) +
           ": the old one could also sign certificates for other sites\n";
  }

  static constexpr const char* k_token = "3f6c0e0d8a5b4f1e9c2d7a6b5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f";
  // Declared before env_, whose initialiser reads home_'s path.
  TempDir home_, dir_;
  test::ScopedEnv env_{{{"HOME", home_.path().string()}}};
  OldPair old_;
  std::string old_thumbprint_;
  FakeTool tool_;
  // The defaults describe a tool that works and a store that still holds the old certificate.
  // Tests change them before start(); the answer function reads them at each call.
  bool tool_runs_ = true;
  bool old_in_store_ = true;
  int delete_exit_ = 0;
  std::ostringstream out_, err_;
  std::optional<std::string> warning_;
};

TEST_F(Replacement, OldProfileIsReplacedOnceKeepingTheToken) {
  start();
  EXPECT_EQ(out_.str().rfind(replacing_line(), 0), 0u) << out_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(warning_, std::nullopt);

  // A new key and a certificate of the current profile, a matching pair.
  Parsed now;
  parse({read_file(dir_.path() / "cert.pem"), read_file(dir_.path() / "key.pem")}, now);
  ASSERT_NE(now.cert, nullptr);
  ASSERT_NE(now.key, nullptr);
  EXPECT_EQ(X509_check_private_key(now.cert, now.key), 1);
  // Compared with 1 because EVP_PKEY_eq gives 0 for different keys and a negative number when the
  // two cannot be compared.
  EXPECT_NE(EVP_PKEY_eq(now.key, old_.key.get()), 1) << "the old key is not reused";
  EXPECT_EQ(X509_check_purpose(now.cert, X509_PURPOSE_SSL_SERVER, 1), 0);
  EXPECT_EQ(read_file(dir_.path() / "token.txt"), k_token);

  // The old certificate leaves the store before the new one goes in.
  std::vector<std::string> expected{k_list, k_delete};
#ifndef _WIN32
  expected.push_back(k_list);  // every entry under the nickname goes
#endif
  // The full sequence is list, delete, list, add on Linux and list, delete, add on Windows.
  expected.push_back(k_add);
  EXPECT_EQ(verbs(), expected);
  // Call 1 is the delete, after the listing at 0, and its last argument says which certificate
  // goes.
  EXPECT_EQ(tool_.calls.at(1).args.back(), removal_target());
  EXPECT_FALSE(old_in_store_);
  EXPECT_EQ(tool_.calls.back().args.back(), utf8_of(dir_.path() / "cert.pem"));
  EXPECT_TRUE(exists("cert_trusted.flag"));
  EXPECT_FALSE(exists(RETIRED_CERT_FILE));
  EXPECT_EQ(read_file(dir_.path() / THUMBPRINT_FILE), certificate_thumbprint(dir_.path() / "cert.pem").value())
      << "the uninstaller takes out the new one";

  const std::string cert = read_file(dir_.path() / "cert.pem");
  start();
  EXPECT_EQ(out_.str(), "[OK]   reusing TLS cert from " + utf8_of(dir_.path()) + "\n");
  // The flag from the first start skips the trust step, and the new profile no longer calls for a
  // replacement, so the second start changes nothing.
  EXPECT_TRUE(tool_.calls.empty());
  EXPECT_EQ(read_file(dir_.path() / "cert.pem"), cert);
}

TEST_F(Replacement, AnOldCertificateAlreadyGoneFromTheStoreIsNotDeleted) {
  old_in_store_ = false;
  start();
  // The listing answers 1, so the delete is left out and the new certificate is added at once.
  EXPECT_EQ(verbs(), (std::vector<std::string>{k_list, k_add}));
  EXPECT_EQ(warning_, std::nullopt);
  EXPECT_TRUE(exists("cert_trusted.flag"));
  EXPECT_FALSE(exists(RETIRED_CERT_FILE));
}

// A declined or failed removal keeps the new certificate out of the store
// until a later start has removed the old one.
struct FailedRemovalCase {
  const char* name;
  bool tool_runs;
  int delete_exit;
  const char* failure;
};
// GoogleTest finds this by argument type and prints the case's name in messages instead of the
// struct's raw bytes.
void PrintTo(const FailedRemovalCase& c, std::ostream* os) { *os << c.name; }
class FailedRemoval : public Replacement, public ::testing::WithParamInterface<FailedRemovalCase> {};

TEST_P(FailedRemoval, IsTriedAgainWhenAskedBeforeTheNewCertificateIsAdded) {
  // SetUp has already run, but the answer function reads these fields when it is called, so
  // setting them here still takes effect.
  tool_runs_ = GetParam().tool_runs;
  delete_exit_ = GetParam().delete_exit;
  start();
  const std::string warning = std::string{"removing the replaced cert: "} + GetParam().failure;
  EXPECT_EQ(warning_, warning);
  EXPECT_EQ(err_.str(), "[WARN] " + warning + "\n");
  // With the tool missing, attempted calls are still recorded, so this also shows that no add was
  // tried after the failure.
  for (const auto& v : verbs()) EXPECT_NE(v, k_add);
  EXPECT_TRUE(old_in_store_);
  EXPECT_FALSE(exists("cert_trusted.flag"));
  // cert.pem already holds the new certificate, so this file is what marks a removal as still
  // open. It goes once the old certificate has left the store.
  EXPECT_TRUE(exists(RETIRED_CERT_FILE));
  EXPECT_EQ(read_file(dir_.path() / TRUST_REFUSED_FILE), warning);

  // Not asked again by itself: the next start runs no tool at all.
  tool_runs_ = true;
  // The tool would succeed from here on, so the quiet start below is due to the refusal record and
  // not to another failure.
  delete_exit_ = 0;
  start();
  EXPECT_TRUE(tool_.calls.empty());
  EXPECT_EQ(warning_, std::nullopt);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(old_in_store_);

  // Deleting the record asks again.
  std::filesystem::remove(dir_.path() / TRUST_REFUSED_FILE);
  start();
  // The pair made in the first start is kept; the store steps alone are taken up again, ending
  // with the add.
  EXPECT_EQ(out_.str().rfind("[OK]   reusing TLS cert from ", 0), 0u) << out_.str();
  EXPECT_EQ(warning_, std::nullopt);
  EXPECT_FALSE(old_in_store_);
  ASSERT_FALSE(tool_.calls.empty());
  EXPECT_EQ(verb(tool_.calls.back()), k_add);
  EXPECT_TRUE(exists("cert_trusted.flag"));
  EXPECT_FALSE(exists(RETIRED_CERT_FILE));
  EXPECT_FALSE(exists(TRUST_REFUSED_FILE));
}

const FailedRemovalCase k_failed_removals[] = {
    {"Declined", true, 1,
     "certutil exited Some(1); it stays trusted and the new cert is registered once it is gone. stderr: declined"},
    {"NoTool", false, 0,
     "could not run certutil: No such file or directory; it stays trusted and the new cert is registered once it is "
     "gone"},
};
// The name becomes part of the test's name, as in Cases/FailedRemoval.<test>/Declined, so it must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FailedRemoval, ::testing::ValuesIn(k_failed_removals),
                         [](const auto& info) { return std::string{info.param.name}; });

#ifndef _WIN32
// The user's NSS database, managed with NSS's certutil.
class TrustStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed on the next line.
    if (home != nullptr) saved_home_ = home;
    platform::set_environment_variable("HOME", home_.path().string());
    cert_ = dir_.path() / "cert.pem";
  }
  void TearDown() override {
    if (saved_home_) platform::set_environment_variable("HOME", *saved_home_);
  }
  void trust(FakeTool& tool) { warning_ = trust_agent_certificate(dir_.path(), cert_, tool.runner(), out_, err_); }
  bool flag() const { return std::filesystem::exists(dir_.path() / "cert_trusted.flag"); }

  TempDir home_, dir_;
  std::optional<std::string> saved_home_;
  std::filesystem::path cert_;
  std::ostringstream out_, err_;
  std::optional<std::string> warning_;
  // Printed before the tool is run, so it is expected in the failure tests too, there without the
  // "cert trusted" line after it.
  const std::string registering_ = "[OK]   registering cert in user NSS trust store (may prompt once)...\n";
};

TEST_F(TrustStep, FlagPresentRunsNothingAndPrintsNothing) {
  write_file(dir_.path() / "cert_trusted.flag", "1");
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  trust(tool);
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(TrustStep, SuccessCreatesTheDatabaseAddsTheCertAndWritesTheFlag) {
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  trust(tool);
  // The "sql:" prefix selects NSS's SQLite database, whose certificate file is cert9.db.
  const std::string db = "sql:" + (home_.path() / ".pki" / "nssdb").string();
  ASSERT_EQ(tool.calls.size(), 2u);
  EXPECT_EQ(tool.calls[0].program, "certutil");
  EXPECT_EQ(tool.calls[0].args, (std::vector<std::string>{"-N", "--empty-password", "-d", db}));
  // The three trust fields are TLS, e-mail and code signing. "P,," trusts the certificate as a TLS
  // peer in its own right; "C,," would trust it as an issuer of server certificates.
  EXPECT_EQ(tool.calls[1].args, (std::vector<std::string>{"-A", "-d", db, "-t", "P,,", "-n",
                                                          "Vemra AI Tally Connector local agent", "-i",
                                                          cert_.string()}));
  EXPECT_EQ(out_.str(), registering_ + "[OK]   cert trusted \xE2\x80\x94 browsers will no longer warn\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(read_file(dir_.path() / "cert_trusted.flag"), "1");
  EXPECT_EQ(warning_, std::nullopt);
}

TEST_F(TrustStep, ExistingDatabaseIsNotRecreated) {
  std::filesystem::create_directories(home_.path() / ".pki" / "nssdb");
  write_file(home_.path() / ".pki" / "nssdb" / "cert9.db", "");
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  trust(tool);
  // One call instead of two: cert9.db exists, so the "-N" step is left out.
  ASSERT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(tool.calls[0].args.at(0), "-A");
}

TEST_F(TrustStep, ToolMissingWarnsWithoutFlag) {
  FakeTool tool{{}, [](const platform::Command&) -> Result<platform::CommandOutput> {
                  return Error{"No such file or directory"};
                }};
  trust(tool);
  EXPECT_EQ(out_.str(), registering_);
  EXPECT_EQ(err_.str(),
            "[WARN] could not run certutil: No such file or directory; browser cert warning will persist\n");
  // The same text goes back to the caller, for the log and the user.
  EXPECT_EQ(warning_, "could not run certutil: No such file or directory; browser cert warning will persist");
  EXPECT_FALSE(flag());
}

TEST_F(TrustStep, NonZeroExitWarnsWithTrimmedLossyStderr) {
  FakeTool tool{{}, [](const platform::Command& c) {
                  // Creating the database succeeds, so the failure reported is that of the add.
                  if (c.args.at(0) == "-N") return platform::CommandOutput{0, "", ""};
                  return platform::CommandOutput{255, "", "  certutil: \xFF refused\r\n"};
                }};
  trust(tool);
  // The two leading spaces and the final CR LF are trimmed. The byte 0xFF is not valid UTF-8 and
  // becomes U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(err_.str(),
            "[WARN] certutil exited Some(255); browser cert warning will persist. stderr: certutil: \xEF\xBF\xBD "
            "refused\n");
  EXPECT_FALSE(flag());
}

TEST_F(TrustStep, FailureCreatingTheDatabaseIsReportedTheSameWay) {
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{1, "", "bad database\n"}; }};
  trust(tool);
  // A failed "-N" ends the step: the add is not tried against a database that could not be made.
  EXPECT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(err_.str(), "[WARN] certutil exited Some(1); browser cert warning will persist. stderr: bad database\n");
  EXPECT_FALSE(flag());
}

TEST_F(TrustStep, KilledToolHasNoExitCode) {
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{std::nullopt, "", ""}; }};
  trust(tool);
  // A missing exit code prints as None, a present one as Some(n). The space after "stderr:" stays
  // even when there is no error output.
  EXPECT_EQ(err_.str(), "[WARN] certutil exited None; browser cert warning will persist. stderr: \n");
  EXPECT_EQ(warning_, "certutil exited None; browser cert warning will persist. stderr: ");
  EXPECT_FALSE(flag());
}

// The real tool against a fresh NSS database in a temporary HOME.
TEST_F(TrustStep, RealCertutilRegistersTheCertificate) {
  if (!std::filesystem::exists("/usr/bin/certutil")) GTEST_SKIP() << "libnss3-tools is not installed";
  auto paths = ensure_agent_certificate(dir_.path(), out_);
  ASSERT_TRUE(paths.ok());
  trust_agent_certificate(dir_.path(), paths->cert, platform::run_command, out_, err_);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(flag());
  EXPECT_EQ(read_file(dir_.path() / THUMBPRINT_FILE), *certificate_thumbprint(paths->cert));
  auto listed = platform::run_command(
      {"certutil", {"-L", "-d", "sql:" + (home_.path() / ".pki" / "nssdb").string()}});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->out.find("Vemra AI Tally Connector local agent"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("P,,"), std::string::npos) << listed->out;
}

// With the real tool: certificates of the old profile trusted as issuers, as
// earlier versions left them, let a leaf for another site through; after the
// replacement neither the old key's leaf nor one of the new key passes, and
// the agent's own certificate does.
TEST_F(TrustStep, RealNssAfterTheReplacementTrustsNoLeafTheKeysSign) {
  if (!std::filesystem::exists("/usr/bin/certutil")) GTEST_SKIP() << "libnss3-tools is not installed";
  const std::string nickname = "Vemra AI Tally Connector local agent";
  const std::string db = "sql:" + (home_.path() / ".pki" / "nssdb").string();
  const auto certutil = [&](std::vector<std::string> args) {
    // The database arguments go at the end, so callers pass just the verb and its own options.
    args.insert(args.end(), {"-d", db});
    auto r = platform::run_command({"certutil", args});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : platform::CommandOutput{};
  };
  const auto add = [&](X509* x, const std::string& name, const char* trust) {
    // The same file is rewritten for every certificate; certutil has copied its content into the
    // database by the time the call returns.
    write_file(home_.path() / "add.pem", pem_of(x));
    EXPECT_EQ(certutil({"-A", "-t", trust, "-n", name, "-i", (home_.path() / "add.pem").string()}).exit_code, 0);
  };
  const auto valid_server = [&](const std::string& name) {
    // "-V -u V" asks NSS to verify the named certificate for use as a TLS server; exit code 0
    // means it is valid.
    return certutil({"-V", "-u", "V", "-n", name}).exit_code == 0;
  };

  std::filesystem::create_directories(home_.path() / ".pki" / "nssdb");
  ASSERT_EQ(certutil({"-N", "--empty-password"}).exit_code, 0);
  // Two certificates under one nickname make the replacement remove entries until none is left,
  // not just one.
  OldPair first, second;
  add(first.cert.get(), nickname, "C,,");
  add(second.cert.get(), nickname, "C,,");
  Cert old_leaf = site_cert(second.cert.get(), second.key.get());
  // Empty trust fields give the leaf no trust of its own, so its validity depends on its issuer.
  add(old_leaf.get(), "old leaf", ",,");
  // An ASSERT, because if the leaf were refused already, its refusal after the replacement would
  // show nothing.
  ASSERT_TRUE(valid_server("old leaf")) << "the old profile let it through";

  // The second pair stands for the one in use. The first is left in the store alone, with no file
  // in the data directory.
  write_file(dir_.path() / "cert.pem", pem_of(second.cert.get()));
  write_file(dir_.path() / "key.pem", pem_of(second.key.get()));
  write_file(dir_.path() / "cert_trusted.flag", "1");
  auto paths = ensure_agent_certificate(dir_.path(), out_);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(trust_agent_certificate(dir_.path(), paths->cert, platform::run_command, out_, err_), std::nullopt);
  EXPECT_EQ(err_.str(), "");

  const std::string listed = certutil({"-L"}).out;
  std::size_t entries = 0;
  // Counts how often the nickname appears in the listing, moving one character past each match to
  // find the next.
  for (auto at = listed.find(nickname); at != std::string::npos; at = listed.find(nickname, at + 1)) ++entries;
  EXPECT_EQ(entries, 1u) << listed;
  // certutil pads the nickname column to 61 characters: the nickname has 36, so 25 spaces stand
  // before "P,,".
  EXPECT_NE(listed.find(nickname + std::string(61 - nickname.size(), ' ') + "P,,"), std::string::npos) << listed;
  Parsed now;
  parse({read_file(paths->cert), read_file(paths->key)}, now);
  ASSERT_NE(now.cert, nullptr);
  const std::string exported = certutil({"-L", "-n", nickname, "-a"}).out;
  BIO* b = BIO_new_mem_buf(exported.data(), static_cast<int>(exported.size()));
  Cert in_store{PEM_read_bio_X509(b, nullptr, nullptr, nullptr)};
  BIO_free(b);
  ASSERT_NE(in_store, nullptr) << exported;
  // The nickname and trust flags would look the same for another certificate; comparing the
  // exported one with the file settles which one is stored.
  EXPECT_EQ(X509_cmp(in_store.get(), now.cert), 0) << "the entry is the new certificate";

  EXPECT_FALSE(valid_server("old leaf"));
  Cert new_leaf = site_cert(now.cert, now.key);
  add(new_leaf.get(), "new leaf", ",,");
  // The new certificate is in the store, yet as a trusted peer and without the right to sign it
  // does not carry trust over to what its key signs.
  EXPECT_FALSE(valid_server("new leaf"));
  // The other side of the check: refusing the leaves must not cost the agent's own certificate its
  // trust.
  EXPECT_TRUE(valid_server(nickname));
}

#else
// Windows: the user's Root store through certutil, one run.
TEST(TrustStepWindows, SuccessRunsCertutilOnceAndWritesTheFlag) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  std::ostringstream out, err;
  trust_agent_certificate(dir.path(), cert, tool.runner(), out, err);
  // A single call: Windows has no database to create, and with no replaced certificate there is
  // nothing to list or delete.
  ASSERT_EQ(tool.calls.size(), 1u);
  // The system's own tool by its full path, never a lookup on PATH.
  EXPECT_TRUE(path_from_utf8(tool.calls[0].program).is_absolute()) << tool.calls[0].program;
  EXPECT_TRUE(tool.calls[0].program.ends_with("\\certutil.exe")) << tool.calls[0].program;
  EXPECT_EQ(tool.calls[0].args, (std::vector<std::string>{"-user", "-f", "-addstore", "Root", utf8_of(cert)}));
  EXPECT_EQ(out.str(),
            "[OK]   registering cert in Windows user trust store (may prompt once)...\n"
            "[OK]   cert trusted \xE2\x80\x94 browsers will no longer warn\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(read_file(dir.path() / "cert_trusted.flag"), "1");
}
#endif

// A refusal (the user said No, a policy forbids it, the tool is missing) is
// kept: the next start asks nothing and prints nothing, until the record is
// deleted, which asks again.
TEST(TrustRefusal, IsRecordedAndNotAskedAgainUntilTheRecordIsDeleted) {
  struct Case {
    const char* name;
    std::function<Result<platform::CommandOutput>(const platform::Command&)> refusal;
  };
  const Case cases[] = {
      {"Declined", [](const platform::Command&) -> Result<platform::CommandOutput> {
         return platform::CommandOutput{1, "", "declined"};
       }},
      {"NoTool", [](const platform::Command&) -> Result<platform::CommandOutput> {
         return Error{"No such file or directory"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, dir;
    // Declared after home, whose path it uses. Both are made anew for each case, so one case's
    // record and flag do not reach the next.
    test::ScopedEnv env{{{"HOME", home.path().string()}}};
    std::ostringstream out, err;
    auto paths = ensure_agent_certificate(dir.path(), out);
    ASSERT_TRUE(paths.ok());
    bool refuse = true;
    FakeTool tool{{}, [&](const platform::Command& command) -> Result<platform::CommandOutput> {
                    if (refuse) return c.refusal(command);
                    return platform::CommandOutput{0, "", ""};
                  }};
    const auto warning = trust_agent_certificate(dir.path(), paths->cert, tool.runner(), out, err);
    ASSERT_TRUE(warning);
    EXPECT_EQ(err.str(), "[WARN] " + *warning + "\n");
    EXPECT_EQ(read_file(dir.path() / TRUST_REFUSED_FILE), *warning);
    EXPECT_TRUE(test::private_file(dir.path() / TRUST_REFUSED_FILE));

    // The next start: nothing asked, nothing printed, nothing to tell.
    refuse = false;
    tool.calls.clear();
    out.str("");
    err.str("");
    // No value means there is nothing to tell the user. The tool would accept by now, so the
    // missing flag checked below shows that it really was not asked.
    EXPECT_EQ(trust_agent_certificate(dir.path(), paths->cert, tool.runner(), out, err), std::nullopt);
    EXPECT_TRUE(tool.calls.empty());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cert_trusted.flag"));

    // Asked for again: the record deleted, the question comes back.
    std::filesystem::remove(dir.path() / TRUST_REFUSED_FILE);
    EXPECT_EQ(trust_agent_certificate(dir.path(), paths->cert, tool.runner(), out, err), std::nullopt);
    EXPECT_FALSE(tool.calls.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "cert_trusted.flag"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / TRUST_REFUSED_FILE));
  }
}

// The thumbprint names the certificate in Windows' stores; uninstalling finds
// the one the connector added by it.
TEST(Thumbprint, IsTheSha1OfTheCertificateAndIsRecordedForAnEarlierTrust) {
  TempDir dir;
  std::ostringstream out, err;
  auto paths = ensure_agent_certificate(dir.path(), out);
  ASSERT_TRUE(paths.ok());
  auto thumbprint = certificate_thumbprint(paths->cert);
  ASSERT_TRUE(thumbprint.ok()) << thumbprint.error().message();
  // SHA-1 gives 20 bytes, written as two hexadecimal digits each: 40 characters, in upper case.
  EXPECT_EQ(thumbprint->size(), 40u);
  EXPECT_EQ(thumbprint->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *thumbprint;
#ifndef _WIN32
  // The same figure as openssl's own tool prints ("SHA1 Fingerprint=AB:CD:...").
  auto listed = platform::run_command({"openssl", {"x509", "-in", paths->cert.string(), "-noout", "-fingerprint", "-sha1"}});
  // The comparison is skipped when the openssl program is missing or fails, so the test does not
  // depend on it being installed.
  if (listed.ok() && listed->exit_code == 0) {
    std::string expected;
    // Starts after the "=", because the label itself contains letters that count as hexadecimal
    // digits. Colons and the line end are dropped, so "=AB:CD\n" gives "ABCD".
    for (const char c : listed->out.substr(listed->out.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) expected.push_back(c);
    }
    EXPECT_EQ(*thumbprint, expected);
  }
#endif
  EXPECT_FALSE(certificate_thumbprint(dir.path() / "missing.pem").ok());
  // "AAAA" is valid base64 for three zero bytes, so the block decodes and the failure comes from
  // content that is not a certificate.
  write_file(dir.path() / "garbage.pem", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_FALSE(certificate_thumbprint(dir.path() / "garbage.pem").ok());

  // A connector that trusted its certificate before thumbprints were kept
  // records it at the next start, without running the trust tool again.
  write_file(dir.path() / "cert_trusted.flag", "1");
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  EXPECT_EQ(trust_agent_certificate(dir.path(), paths->cert, tool.runner(), out, err), std::nullopt);
  EXPECT_TRUE(tool.calls.empty());
  // The flag is present but the thumbprint is still written, so this step must come before the
  // flag ends the trust step early, or be part of that early end.
  EXPECT_EQ(read_file(dir.path() / THUMBPRINT_FILE), *thumbprint);
}

}  // namespace
}  // namespace vemra::agent
