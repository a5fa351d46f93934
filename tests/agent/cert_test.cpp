// The agent certificate: its profile, its files and the trust step.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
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
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Owns the two OpenSSL objects that parse() fills in. Both start as null, and the OpenSSL free
// functions accept null, so a test that stops at an ASSERT after a failed parse still cleans up. A
// copy would free the same objects a second time, so pass it by reference.
struct Parsed {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Parsed() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Decodes both PEM blocks into p, which must be fresh because old pointers are overwritten without
// being freed. The memory BIOs read straight from pem's strings without copying them. A block that
// does not decode leaves a null pointer in p instead of failing here, so the tests assert on
// p.cert before they use it.
void parse(const CertificatePem& pem, Parsed& p) {
  BIO* cb = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  BIO* kb = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  p.cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  p.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
}

// Prints the time into a memory BIO. OpenSSL pads the day to two columns, which is why the
// expected texts have two spaces in "Jan  1".
std::string asn1_time_text(const ASN1_TIME* t) {
  BIO* b = BIO_new(BIO_s_mem());
  ASN1_TIME_print(b, t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The buffer belongs to the BIO and has no terminating null, so the text is copied by its length
  // before BIO_free releases it.
  std::string s{data, static_cast<std::size_t>(n)};
  BIO_free(b);
  return s;
}

// Every line ends in CR LF, base64 lines hold 64 characters at most, and the
// block has the given label.
void expect_pem_layout(const std::string& pem, const std::string& label) {
  // Guards the substr below: with fewer than two characters, size() - 2 would wrap round and
  // substr would throw. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(pem.size(), 2u);
  EXPECT_EQ(pem.substr(pem.size() - 2), "\r\n");
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  EXPECT_EQ(pem.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u) << pem;
  std::size_t pos = 0;
  std::size_t full_lines = 0;
  while (pos < pem.size()) {
    const auto end = pem.find("\r\n", pos);
    // Without this stop, a missing line end would make end + 2 wrap round to 1 and the loop would
    // scan the text again.
    ASSERT_NE(end, std::string::npos);
    const std::string line = pem.substr(pos, end - pos);
    // Lines are split at CR LF only, so a bare LF would still be inside the line and is caught
    // here.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (line.rfind("-----", 0) != 0) {
      EXPECT_LE(line.size(), 64u);
      if (line.size() == 64) ++full_lines;
    }
    pos = end + 2;
  }
  // The upper limit alone would also pass for shorter lines; one line of exactly 64 characters
  // shows where the wrapping happens.
  EXPECT_GE(full_lines, 1u);
}

// Checks the generated certificate field by field: signature and key, serial, names, validity, and
// the one extension. Pointers from the get0 calls are borrowed from p.cert and must not be freed
// here.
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
  // Compares the public key in the certificate with the private key, so a pair made from two
  // different keys fails.
  EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);
  EVP_PKEY* pub = X509_get0_pubkey(p.cert);
  EXPECT_EQ(X509_verify(p.cert, pub), 1) << "self-signed with its own key";
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");

  // Serial: first 20 bytes of SHA-256 over the uncompressed point, top bit clear.
  unsigned char point[65];
  size_t plen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen), 1);
  // An uncompressed P-256 point is one format byte followed by two coordinates of 32 bytes each.
  ASSERT_EQ(plen, 65u);
  unsigned char digest[32];
  SHA256(point, 65, digest);
  // A set top bit would make DER add a zero byte to keep the INTEGER positive, giving 21 bytes
  // instead of 20. For example, a first byte of 0x9C becomes 0x1C.
  digest[0] &= 0x7F;
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  // Comparing as numbers ignores leading zero bytes, which the two encodings may treat
  // differently. Both BIGNUMs belong to the test and are freed below.
  BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(p.cert), nullptr);
  EXPECT_EQ(BN_cmp(want, got), 0);
  BN_free(want);
  BN_free(got);

  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(p.cert), X509_get_issuer_name(p.cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(p.cert)), 1);
  // The search starts after position -1, so 0 means the common name is the first entry, and by the
  // count above the only one.
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_get_subject_name(p.cert), NID_commonName, -1), 0);

  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(p.cert)), "Jan  1 00:00:00 1975 GMT");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(p.cert)), "Jan  1 00:00:00 4096 GMT");
  // UTCTime has a two-digit year that X.509 reads as 1950 to 2049, so 75 means 1975. The year 4096
  // does not fit and needs GeneralizedTime with four digits.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(p.cert)), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(p.cert)), V_ASN1_GENERALIZEDTIME);

  ASSERT_EQ(X509_get_ext_count(p.cert), 1) << "subjectAltName only";
  X509_EXTENSION* ext = X509_get_ext(p.cert, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  // This returns a newly decoded list that the test must free. The entries taken from it below are
  // borrowed and are gone after GENERAL_NAMES_free.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p.cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns->d.dNSName))),
            "localhost");
  ASSERT_EQ(ip->type, GEN_IPADD);
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  // The address is four raw bytes in network order. Two of them are zero, so a C string comparison
  // would stop early.
  EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(ip->d.iPAddress), "\x7f\x00\x00\x01", 4), 0);
  GENERAL_NAMES_free(names);

  // Host name checks as a TLS client performs them.
  EXPECT_EQ(X509_check_host(p.cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(p.cert, "127.0.0.1", 0), 1);
  // X509_check_host returns 1 only for a match; 0 and negative error values both count as no match
  // here.
  EXPECT_NE(X509_check_host(p.cert, "example.com", 0, 0, nullptr), 1);
}

TEST(AgentCertificate, EveryKeyIsNew) {
  auto a = generate_agent_certificate();
  auto b = generate_agent_certificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->cert, b->cert);
}

// The "data" directory does not exist yet, so the first call has to create it as well as the pair.
// The second call must find both files and leave the certificate unchanged.
TEST(AgentCertificateFiles, GeneratesOwnerOnlyKeyThenReuses) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  std::ostringstream out;
  auto paths = ensure_agent_certificate(dir, out);
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(paths->cert, dir / "cert.pem");
  EXPECT_EQ(paths->key, dir / "key.pem");
  EXPECT_EQ(out.str(), "[OK]   generating self-signed TLS cert in " + utf8_of(dir) + "\n");
  EXPECT_TRUE(test::private_file(paths->key));
  // The pair is complete only when the temporary names are gone, so neither may be left behind
  // after success.
  EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "key.pem.tmp"));
  Parsed p;
  parse({read_file(paths->cert), read_file(paths->key)}, p);
  ASSERT_NE(p.cert, nullptr);
  EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);

  const std::string cert_before = read_file(paths->cert);
  std::ostringstream again;
  ASSERT_TRUE(ensure_agent_certificate(dir, again).ok());
  EXPECT_EQ(again.str(), "[OK]   reusing TLS cert from " + dir.string() + "\n");
  EXPECT_EQ(read_file(paths->cert), cert_before);
}

// Half a pair cannot be used, whichever half it is, so both cases must end with two new files. The
// trust flag belongs to the old certificate and has to go with it.
TEST(AgentCertificateFiles, ALoneFileIsReplacedByAMatchingPairAndTheFlagGoes) {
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
    // Shows that both files come from the same generation; keeping the lone file next to a new
    // partner would fail here.
    EXPECT_EQ(X509_check_private_key(p.cert, p.key), 1);
  }
}

// A directory standing at the temporary name makes the write fail on any platform. The old
// certificate must survive, and no key may appear: two files together would pass for a complete
// pair at the next call and be reused.
TEST(AgentCertificateFiles, FailedWriteLeavesNoMismatchedPair) {
  TempDir tmp;
  write_file(tmp.path() / "cert.pem", "old cert");
  // The certificate's temporary file cannot be written.
  std::filesystem::create_directory(tmp.path() / "cert.pem.tmp");
  std::ostringstream out;
  EXPECT_FALSE(ensure_agent_certificate(tmp.path(), out).ok());
  EXPECT_EQ(read_file(tmp.path() / "cert.pem"), "old cert");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "key.pem")) << "no new key beside the old certificate";
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "key.pem.tmp"));
}

// A stand-in for the trust-store tool that records its calls.
struct FakeTool {
  // Commands in the order they were run. They are recorded before the answer is worked out, so
  // failing runs count too.
  std::vector<platform::Command> calls;
  // Must be set before the runner is used, since calling an empty std::function throws.
  std::function<Result<platform::CommandOutput>(const platform::Command&)> answer;
  // The returned runner holds a pointer to this object, so the FakeTool must outlive it and stay
  // where it is.
  platform::CommandRunner runner() {
    return [this](const platform::Command& c) {
      calls.push_back(c);
      return answer(c);
    };
  }
};

#ifndef _WIN32
// The user's NSS database, managed with NSS's certutil.
class TrustStep : public ::testing::Test {
 protected:
  // Points HOME at a temporary directory, so that the database path the trust step derives from it
  // stays away from the user's own. The old value is copied first because changing the environment
  // can invalidate the pointer from getenv. cert_ is only a path here; no file is written to it.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    platform::set_environment_variable("HOME", home_.path().string());
    cert_ = dir_.path() / "cert.pem";
  }
  // The environment is shared by the whole process, so the saved HOME is put back for the tests
  // that follow.
  void TearDown() override {
    if (saved_home_) platform::set_environment_variable("HOME", *saved_home_);
  }
  // Runs the step under test with the fixture's paths and streams. warning_ stays empty on success
  // and otherwise holds the warning text without its "[WARN] " prefix and line end.
  void trust(FakeTool& tool) { warning_ = trust_agent_certificate(dir_.path(), cert_, tool.runner(), out_, err_); }
  bool flag() const { return std::filesystem::exists(dir_.path() / "cert_trusted.flag"); }

  TempDir home_, dir_;
  std::optional<std::string> saved_home_;
  std::filesystem::path cert_;
  std::ostringstream out_, err_;
  std::optional<std::string> warning_;
  // Printed before the tool runs, so it is expected in out_ even when the tool then fails.
  const std::string registering_ = "[OK]   registering cert in user NSS trust store (may prompt once)...\n";
};

// The fake would report success, so only the empty call list proves that the flag alone stopped
// the run.
TEST_F(TrustStep, FlagPresentRunsNothingAndPrintsNothing) {
  write_file(dir_.path() / "cert_trusted.flag", "1");
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  trust(tool);
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_EQ(out_.str(), "");
  // No file exists at cert_ here, so a thumbprint that cannot be computed must not produce a
  // warning either.
  EXPECT_EQ(err_.str(), "");
}

TEST_F(TrustStep, SuccessCreatesTheDatabaseAddsTheCertAndWritesTheFlag) {
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  trust(tool);
  const std::string db = "sql:" + (home_.path() / ".pki" / "nssdb").string();
  // The order matters: -N creates the database that -A then adds the certificate to.
  ASSERT_EQ(tool.calls.size(), 2u);
  EXPECT_EQ(tool.calls[0].program, "certutil");
  EXPECT_EQ(tool.calls[0].args, (std::vector<std::string>{"-N", "--empty-password", "-d", db}));
  // The three trust fields cover TLS, e-mail and code signing. "C,," trusts the certificate for
  // TLS servers only and leaves the other two empty.
  EXPECT_EQ(tool.calls[1].args, (std::vector<std::string>{"-A", "-d", db, "-t", "C,,", "-n",
                                                          "Vemra AI Tally Connector local agent", "-i",
                                                          cert_.string()}));
  EXPECT_EQ(out_.str(), registering_ + "[OK]   cert trusted \xE2\x80\x94 browsers will no longer warn\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(read_file(dir_.path() / "cert_trusted.flag"), "1");
  EXPECT_EQ(warning_, std::nullopt);
}

// An empty cert9.db is enough to skip the -N run, so the file's presence decides and not its
// content.
TEST_F(TrustStep, ExistingDatabaseIsNotRecreated) {
  std::filesystem::create_directories(home_.path() / ".pki" / "nssdb");
  write_file(home_.path() / ".pki" / "nssdb" / "cert9.db", "");
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  trust(tool);
  ASSERT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(tool.calls[0].args.at(0), "-A");
}

// The runner returning an Error means the tool never started, which is reported differently from a
// tool that ran and exited with a failure.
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
                  // Creating the database succeeds, so the failure below comes from the -A run.
                  if (c.args.at(0) == "-N") return platform::CommandOutput{0, "", ""};
                  // The blanks and the CR LF around the text must be trimmed, and the byte 0xFF,
                  // which is never valid in UTF-8, must become U+FFFD, written as EF BF BD in the
                  // expected text.
                  return platform::CommandOutput{255, "", "  certutil: \xFF refused\r\n"};
                }};
  trust(tool);
  EXPECT_EQ(err_.str(),
            "[WARN] certutil exited Some(255); browser cert warning will persist. stderr: certutil: \xEF\xBF\xBD "
            "refused\n");
  EXPECT_FALSE(flag());
}

TEST_F(TrustStep, FailureCreatingTheDatabaseIsReportedTheSameWay) {
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{1, "", "bad database\n"}; }};
  trust(tool);
  // A failed -N ends the step, so -A is never tried.
  EXPECT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(err_.str(), "[WARN] certutil exited Some(1); browser cert warning will persist. stderr: bad database\n");
  EXPECT_FALSE(flag());
}

TEST_F(TrustStep, KilledToolHasNoExitCode) {
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{std::nullopt, "", ""}; }};
  trust(tool);
  // With no stderr text the warning still ends in "stderr: ", and the blank after the colon is
  // part of the expected output.
  EXPECT_EQ(err_.str(), "[WARN] certutil exited None; browser cert warning will persist. stderr: \n");
  EXPECT_EQ(warning_, "certutil exited None; browser cert warning will persist. stderr: ");
  EXPECT_FALSE(flag());
}

// The real tool against a fresh NSS database in a temporary HOME.
TEST_F(TrustStep, RealCertutilRegistersTheCertificate) {
  if (!std::filesystem::exists("/usr/bin/certutil")) GTEST_SKIP() << "libnss3-tools is not installed";
  auto paths = ensure_agent_certificate(dir_.path(), out_);
  ASSERT_TRUE(paths.ok());
  // Uses the real command runner, so trust() and its fake are bypassed. Any warning would show up
  // in err_, which is checked next.
  trust_agent_certificate(dir_.path(), paths->cert, platform::run_command, out_, err_);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(flag());
  EXPECT_EQ(read_file(dir_.path() / THUMBPRINT_FILE), *certificate_thumbprint(paths->cert));
  auto listed = platform::run_command(
      {"certutil", {"-L", "-d", "sql:" + (home_.path() / ".pki" / "nssdb").string()}});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->out.find("Vemra AI Tally Connector local agent"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("C,,"), std::string::npos) << listed->out;
}

#else
// Windows: the user's Root store through certutil, one run.
TEST(TrustStepWindows, SuccessRunsCertutilOnceAndWritesTheFlag) {
  // No HOME and no database are involved on Windows, so the fixture is not needed and a single run
  // does the whole job.
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  std::ostringstream out, err;
  trust_agent_certificate(dir.path(), cert, tool.runner(), out, err);
  ASSERT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(tool.calls[0].program, "certutil");
  EXPECT_EQ(tool.calls[0].args, (std::vector<std::string>{"-user", "-f", "-addstore", "Root", utf8_of(cert)}));
  EXPECT_EQ(out.str(),
            "[OK]   registering cert in Windows user trust store (may prompt once)...\n"
            "[OK]   cert trusted \xE2\x80\x94 browsers will no longer warn\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(read_file(dir.path() / "cert_trusted.flag"), "1");
}
#endif

// The thumbprint names the certificate in Windows' stores; uninstalling finds
// the one the connector added by it.
TEST(Thumbprint, IsTheSha1OfTheCertificateAndIsRecordedForAnEarlierTrust) {
  TempDir dir;
  std::ostringstream out, err;
  auto paths = ensure_agent_certificate(dir.path(), out);
  ASSERT_TRUE(paths.ok());
  auto thumbprint = certificate_thumbprint(paths->cert);
  ASSERT_TRUE(thumbprint.ok()) << thumbprint.error().message();
  // SHA-1 gives 20 bytes, written as 40 upper-case hex digits without separators.
  EXPECT_EQ(thumbprint->size(), 40u);
  EXPECT_EQ(thumbprint->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *thumbprint;
#ifndef _WIN32
  // The same figure as openssl's own tool prints ("SHA1 Fingerprint=AB:CD:...").
  auto listed = platform::run_command({"openssl", {"x509", "-in", paths->cert.string(), "-noout", "-fingerprint", "-sha1"}});
  // Where the openssl tool is absent or fails, this comparison is left out and the test still
  // passes.
  if (listed.ok() && listed->exit_code == 0) {
    std::string expected;
    for (const char c : listed->out.substr(listed->out.find('=') + 1)) {
      // Drops the colons and the line end, so "AB:CD" becomes "ABCD".
      if (std::isxdigit(static_cast<unsigned char>(c))) expected.push_back(c);
    }
    EXPECT_EQ(*thumbprint, expected);
  }
#endif
  EXPECT_FALSE(certificate_thumbprint(dir.path() / "missing.pem").ok());
  // The PEM frame and its base64 are well formed, but the decoded bytes are no certificate, so the
  // failure must come from decoding the content.
  write_file(dir.path() / "garbage.pem", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_FALSE(certificate_thumbprint(dir.path() / "garbage.pem").ok());

  // A connector that trusted its certificate before thumbprints were kept
  // records it at the next start, without running the trust tool again.
  write_file(dir.path() / "cert_trusted.flag", "1");
  FakeTool tool{{}, [](const platform::Command&) { return platform::CommandOutput{0, "", ""}; }};
  EXPECT_EQ(trust_agent_certificate(dir.path(), paths->cert, tool.runner(), out, err), std::nullopt);
  EXPECT_TRUE(tool.calls.empty());
  EXPECT_EQ(read_file(dir.path() / THUMBPRINT_FILE), *thumbprint);
}

}  // namespace
}  // namespace vemra::agent
