// The TLS client context against a server on 127.0.0.1 with a throw-away
// PKI made here: the chains it accepts, and the texts and kinds of the ones
// it refuses. On Windows the root is trusted through the current user's
// ROOT store (CryptoAPI judges the chain), elsewhere through SSL_CERT_FILE.
#include "net/tls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/utf8_path.hpp"
#include "net/errors.hpp"
#include "support/test_support.hpp"
#ifdef _WIN32
#include "win32_user_root.hpp"
#endif

namespace vemra::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;

Key new_key() { return Key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")}; }

// A certificate for `cn` signed by `issuer` (itself when null), valid from an
// hour ago for a day, with the extensions CryptoAPI wants to build a chain.
Cert make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  static long serial = static_cast<long>(std::time(nullptr));
  Cert cert{X509_new()};
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(issuer != nullptr ? issuer : c));
  X509_set_pubkey(c, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  const bool ca = san == nullptr;
  std::vector<std::pair<int, const char*>> extensions{
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"},
  };
  if (!ca) {
    extensions.emplace_back(NID_ext_key_usage, "serverAuth");
    extensions.emplace_back(NID_subject_alt_name, san);
  }
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    if (ext == nullptr) continue;
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

#ifdef _WIN32
std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::vector<unsigned char> der{out, out + n};
  OPENSSL_free(out);
  return der;
}
#endif

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem{data, static_cast<std::size_t>(n)};
  BIO_free(bio);
  return pem;
}

// A root, an intermediate it signed and a server certificate for `san`,
// signed by the intermediate or directly by the root.
struct Pki {
  Pki(const char* san, bool intermediate) {
    root = make_cert("Vemra Throw-away Root", root_key.get(), nullptr, nullptr, nullptr);
    if (intermediate) mid = make_cert("Vemra Throw-away Intermediate", mid_key.get(), root.get(), root_key.get(), nullptr);
    X509* signer = intermediate ? mid.get() : root.get();
    EVP_PKEY* signer_key = intermediate ? mid_key.get() : root_key.get();
    leaf = make_cert("vemra test server", leaf_key.get(), signer, signer_key, san);
  }
  Key root_key = new_key();
  Key mid_key = new_key();
  Key leaf_key = new_key();
  Cert root;
  Cert mid;
  Cert leaf;
};

// One TLS server connection on 127.0.0.1 presenting the PKI's server
// certificate (and its intermediate, when there is one).
class TlsServer {
 public:
  explicit TlsServer(const Pki& pki) : ctx_{asio::ssl::context::tls_server} {
    SSL_CTX* native = ctx_.native_handle();
    SSL_CTX_use_certificate(native, pki.leaf.get());
    SSL_CTX_use_PrivateKey(native, pki.leaf_key.get());
    if (pki.mid) {
      X509_up_ref(pki.mid.get());
      SSL_CTX_add_extra_chain_cert(native, pki.mid.get());
    }
    thread_ = std::thread{[this] {
      boost::system::error_code ec;
      asio::ssl::stream<tcp::socket> peer{io_, ctx_};
      acceptor_.accept(peer.next_layer(), ec);
      if (ec) return;
      peer.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) peer.shutdown(ec);
    }};
  }
  ~TlsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

// The client's handshake with the product's context, for host 127.0.0.1.
boost::system::error_code handshake(asio::ssl::context& ctx, unsigned short port) {
  asio::io_context io;
  asio::ssl::stream<tcp::socket> s{io, ctx};
  boost::system::error_code ec;
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return ec;
  if (auto e = prepare_tls(s.native_handle(), "127.0.0.1")) return e;
  s.handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

// Trust in the PKI's root for as long as it lives: the user's ROOT store on
// Windows, SSL_CERT_FILE elsewhere. OpenSSL's own file and directory are
// empty either way.
class Trust {
 public:
  Trust(const test::TempDir& dir, X509* root) {
#ifdef _WIN32
    system_ = std::make_unique<test::UserRoot>(der_of(root));
    EXPECT_TRUE(system_->ok()) << "the root did not go into the user's ROOT store";
    test::write_file(dir.path() / "roots.pem", "");
#else
    test::write_file(dir.path() / "roots.pem", pem_of(root));
#endif
  }

 private:
#ifdef _WIN32
  std::unique_ptr<test::UserRoot> system_;
#endif
};

class TlsContext : public testing::Test {
 protected:
  std::shared_ptr<asio::ssl::context> context() {
    auto made = make_tls_context();
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? made.value() : nullptr;
  }
  test::TempDir dir_;
  test::ScopedEnv env_{{{"SSL_CERT_FILE", utf8_of(dir_.path() / "roots.pem")}, {"SSL_CERT_DIR", utf8_of(dir_.path())}}};
};

struct ChainCase {
  const char* name;
  const char* san;      // the server certificate's subject alternative name
  bool intermediate;    // signed by an intermediate the server also sends
  bool trusted;         // the root is trusted
  const char* refusal;  // in the handshake error's text; null: accepted
};

#ifdef _WIN32
const char* const k_untrusted = "CERT_TRUST_IS_UNTRUSTED_ROOT";
#else
const char* const k_untrusted = "certificate verify failed";
#endif

class Chains : public TlsContext, public testing::WithParamInterface<ChainCase> {};

TEST_P(Chains, AreAcceptedOrRefusedWithTheReason) {
  const ChainCase& c = GetParam();
  Pki pki{c.san, c.intermediate};
  // Some root is always trusted: a root that did not sign the chain when
  // the chain's own is absent.
  Key stranger_key = new_key();
  Cert stranger = make_cert("Vemra Throw-away Stranger", stranger_key.get(), nullptr, nullptr, nullptr);
  Trust trust{dir_, c.trusted ? pki.root.get() : stranger.get()};
  auto ctx = context();
  ASSERT_NE(ctx, nullptr);
  TlsServer server{pki};
  const auto ec = handshake(*ctx, server.port());
  if (c.refusal == nullptr) {
    EXPECT_FALSE(ec) << ec.message();
    return;
  }
  ASSERT_TRUE(ec);
  EXPECT_NE(ec.message().find(c.refusal), std::string::npos) << ec.message();
  EXPECT_EQ(kind_of(ec), ErrorKind::Protocol) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Chains,
    testing::Values(ChainCase{"signed_by_the_root", "IP:127.0.0.1", false, true, nullptr},
                    ChainCase{"through_an_intermediate", "IP:127.0.0.1", true, true, nullptr},
                    ChainCase{"root_absent", "IP:127.0.0.1", false, false, k_untrusted},
                    ChainCase{"intermediate_root_absent", "IP:127.0.0.1", true, false, k_untrusted},
                    // The host name stays OpenSSL's to check.
                    ChainCase{"another_address", "IP:127.0.0.2", false, true, "certificate verify failed"},
                    ChainCase{"a_name_for_an_address", "DNS:localhost", false, true, "certificate verify failed"}),
    [](const auto& info) { return std::string{info.param.name}; });

#ifdef _WIN32
// The store is asked at each handshake, not copied when the context is made:
// a root Windows fetches after start-up counts.
TEST_F(TlsContext, ARootTheStoreGainsLaterIsTrusted) {
  Pki pki{"IP:127.0.0.1", false};
  test::write_file(dir_.path() / "roots.pem", "");
  auto ctx = context();
  ASSERT_NE(ctx, nullptr);
  Trust trust{dir_, pki.root.get()};
  TlsServer server{pki};
  const auto ec = handshake(*ctx, server.port());
  EXPECT_FALSE(ec) << ec.message();
}

// OpenSSL's own roots do not outvote Windows: what the system refuses stays
// refused, with its reason.
TEST_F(TlsContext, OpenSslsOwnRootsDoNotOverrideWindows) {
  Pki pki{"IP:127.0.0.1", false};
  test::write_file(dir_.path() / "roots.pem", pem_of(pki.root.get()));
  auto ctx = context();
  ASSERT_NE(ctx, nullptr);
  TlsServer server{pki};
  const auto ec = handshake(*ctx, server.port());
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.message().rfind("Windows does not trust the server's certificate chain", 0), 0u) << ec.message();
  EXPECT_NE(ec.message().find("CERT_TRUST_IS_UNTRUSTED_ROOT"), std::string::npos) << ec.message();
}
#endif

}  // namespace
}  // namespace vemra::net
