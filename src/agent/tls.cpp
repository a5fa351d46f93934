// Loading the certificate chain and key, and choosing the protocol by ALPN.
#include "agent/tls.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"

namespace vemra::agent {
namespace {

// The server's protocols in order of preference, in ALPN wire form.
constexpr unsigned char k_alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

Result<std::string> read_all(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return Error{"failed to open " + utf8_of(path) + ": " + bytes.error().message()};
  return bytes;
}

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string label;
  std::vector<unsigned char> der;
};

std::vector<PemBlock> pem_blocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as "no start line"
  BIO_free(bio);
  return blocks;
}

EVP_PKEY* decode_key(const PemBlock& block) {
  const unsigned char* p = block.der.data();
  const long n = static_cast<long>(block.der.size());
  if (block.label == "PRIVATE KEY") return d2i_AutoPrivateKey(nullptr, &p, n);
  if (block.label == "RSA PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  if (block.label == "EC PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  return nullptr;
}

bool is_key_label(const std::string& label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  unsigned char* chosen = nullptr;
  // The server's order decides: h2 whenever the client offers it.
  if (SSL_select_next_proto(&chosen, outlen, k_alpn, sizeof k_alpn, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_config(const std::filesystem::path& cert_path,
                                                                   const std::filesystem::path& key_path) {
  auto cert_text = read_all(cert_path);
  if (!cert_text) return std::move(cert_text).error();
  auto key_text = read_all(key_path);
  if (!key_text) return std::move(key_text).error();

  std::vector<X509*> chain;
  for (const auto& block : pem_blocks(*cert_text)) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* p = block.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
    if (x == nullptr) {
      for (X509* c : chain) X509_free(c);
      return Error{"invalid certificate in " + utf8_of(cert_path) + ": " + openssl_reason()};
    }
    chain.push_back(x);
  }
  if (chain.empty()) return Error{"no certificate found in " + utf8_of(cert_path)};

  std::vector<PemBlock> keys;
  for (auto& block : pem_blocks(*key_text)) {
    if (is_key_label(block.label)) keys.push_back(std::move(block));
  }
  EVP_PKEY* key = keys.size() == 1 ? decode_key(keys.front()) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();
    for (X509* c : chain) X509_free(c);
    return Error{"private key format not supported"};
  }

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection then holds no 16 KiB read and write record buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);

  bool ok = SSL_CTX_use_certificate(native, chain.front()) == 1;
  for (std::size_t i = 1; ok && i < chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(native, chain[i]) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  for (X509* c : chain) X509_free(c);
  EVP_PKEY_free(key);
  if (!ok) return Error{"certificate and private key do not form a usable pair: " + openssl_reason()};
  return ctx;
}

std::string close_notify(SSL* ssl) {
  // The connection's own write BIO belongs to the stream that wraps it and is
  // emptied only by that stream's next operation; the alert is written into a
  // memory BIO instead, so the caller can send it on the socket itself.
  BIO* wire = SSL_get_wbio(ssl);
  BIO* mem = BIO_new(BIO_s_mem());
  if (wire == nullptr || mem == nullptr) {
    BIO_free(mem);
    return {};
  }
  BIO_up_ref(wire);  // SSL_set0_wbio releases one reference of the BIO it replaces
  SSL_set0_wbio(ssl, mem);
  SSL_shutdown(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string bytes = n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string{};
  SSL_set0_wbio(ssl, wire);  // frees the memory BIO
  ERR_clear_error();
  return bytes;
}

}  // namespace vemra::agent
