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
#include "support/openssl_text.hpp"
#include "support/test_support.hpp"
#ifdef _WIN32
#include "win32_user_root.hpp"
#endif

namespace vemra::net {
namespace {

using test::pem_of;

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

// RSA: wine's ECDSA check refuses some valid signatures now and then.
Key new_key() { return Key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))}; }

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
  };
  // A root names no authority key: CryptoAPI's engines tell a self-signed
  // certificate by that too.
  if (issuer != nullptr) extensions.emplace_back(NID_authority_key_identifier, "keyid");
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

// A root with its key.
struct Root {
  explicit Root(const char* cn) : cert{make_cert(cn, key.get(), nullptr, nullptr, nullptr)} {}
  Key key = new_key();
  Cert cert;
};

// The one root the tests trust, made and trusted once for the whole
// program: a chain engine may read its stores once, when it first builds a
// chain.
const Root& trusted_root() {
  static const Root root{"Vemra Throw-away Root"};
  return root;
}

// An intermediate signed by `root` and a server certificate for `san`,
// signed by the intermediate or directly by the root.
struct Pki {
  Pki(const Root& root, const char* san, bool intermediate, bool send_root = false) {
    if (send_root) {
      X509_up_ref(root.cert.get());
      sent_root.reset(root.cert.get());
    }
    if (intermediate) {
      mid = make_cert("Vemra Throw-away Intermediate", mid_key.get(), root.cert.get(), root.key.get(), nullptr);
    }
    X509* signer = intermediate ? mid.get() : root.cert.get();
    EVP_PKEY* signer_key = intermediate ? mid_key.get() : root.key.get();
    leaf = make_cert("vemra test server", leaf_key.get(), signer, signer_key, san);
  }
  Key mid_key = new_key();
  Key leaf_key = new_key();
  Cert mid;
  Cert leaf;
  Cert sent_root;  // the root, when the server sends it too
};

// One TLS server connection on 127.0.0.1 presenting the PKI's server
// certificate (and its intermediate, when there is one).
class TlsServer {
 public:
  explicit TlsServer(const Pki& pki) : ctx_{asio::ssl::context::tls_server} {
    SSL_CTX* native = ctx_.native_handle();
    SSL_CTX_use_certificate(native, pki.leaf.get());
    SSL_CTX_use_PrivateKey(native, pki.leaf_key.get());
    for (X509* extra : {pki.mid.get(), pki.sent_root.get()}) {
      if (extra == nullptr) continue;
      X509_up_ref(extra);
      SSL_CTX_add_extra_chain_cert(native, extra);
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

#ifdef _WIN32
// The trusted root in the current user's ROOT store from before the first
// test to after the last.
class UserRootEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<test::UserRoot>(der_of(trusted_root().cert.get()));
    ASSERT_TRUE(root_->ok()) << "the root did not go into the user's ROOT store";
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<test::UserRoot> root_;
};
const auto* const k_user_root = testing::AddGlobalTestEnvironment(new UserRootEnvironment);
#endif

// OpenSSL's own file and directory hold the trusted root on Linux and
// nothing on Windows, where the ROOT store holds it.
class TlsContext : public testing::Test {
 protected:
  TlsContext() {
#ifdef _WIN32
    test::write_file(dir_.path() / "roots.pem", "");
#else
    test::write_file(dir_.path() / "roots.pem", pem_of(trusted_root().cert.get()));
#endif
  }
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
  bool trusted;         // signed under the trusted root, or a stranger
  bool send_root;       // the server sends its root too
  const char* refusal;  // in the handshake error's text; null: accepted
};

#ifdef _WIN32
const char* const k_no_issuer = "CERT_TRUST_IS_PARTIAL_CHAIN";
const char* const k_untrusted_root = "CERT_TRUST_IS_UNTRUSTED_ROOT";
#else
const char* const k_no_issuer = "certificate verify failed";
const char* const k_untrusted_root = "certificate verify failed";
#endif

class Chains : public TlsContext, public testing::WithParamInterface<ChainCase> {};

TEST_P(Chains, AreAcceptedOrRefusedWithTheReason) {
  const ChainCase& c = GetParam();
  const Root stranger{"Vemra Throw-away Stranger"};
  Pki pki{c.trusted ? trusted_root() : stranger, c.san, c.intermediate, c.send_root};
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
#ifdef _WIN32
  if (c.refusal != std::string_view{"certificate verify failed"}) {
    EXPECT_EQ(ec.message().rfind("Windows does not trust the server's certificate chain", 0), 0u) << ec.message();
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Chains,
    testing::Values(ChainCase{"signed_by_the_root", "IP:127.0.0.1", false, true, false, nullptr},
                    ChainCase{"through_an_intermediate", "IP:127.0.0.1", true, true, false, nullptr},
                    ChainCase{"trusted_root_sent_too", "IP:127.0.0.1", true, true, true, nullptr},
                    ChainCase{"root_absent", "IP:127.0.0.1", false, false, false, k_no_issuer},
                    ChainCase{"intermediate_root_absent", "IP:127.0.0.1", true, false, false, k_no_issuer},
                    ChainCase{"untrusted_root_sent", "IP:127.0.0.1", true, false, true, k_untrusted_root},
                    // The host name stays OpenSSL's to check.
                    ChainCase{"another_address", "IP:127.0.0.2", false, true, false, "certificate verify failed"},
                    ChainCase{"a_name_for_an_address", "DNS:localhost", false, true, false, "certificate verify failed"}),
    [](const auto& info) { return std::string{info.param.name}; });

#ifdef _WIN32
// OpenSSL's own roots do not outvote Windows: what the system refuses stays
// refused, with its reason.
TEST_F(TlsContext, OpenSslsOwnRootsDoNotOverrideWindows) {
  const Root stranger{"Vemra Throw-away Stranger"};
  Pki pki{stranger, "IP:127.0.0.1", false};
  test::write_file(dir_.path() / "roots.pem", pem_of(stranger.cert.get()));
  auto ctx = context();
  ASSERT_NE(ctx, nullptr);
  TlsServer server{pki};
  const auto ec = handshake(*ctx, server.port());
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.message().rfind("Windows does not trust the server's certificate chain", 0), 0u) << ec.message();
  EXPECT_NE(ec.message().find(k_no_issuer), std::string::npos) << ec.message();
}
#endif

}  // namespace
}  // namespace vemra::net
