#include "net/tls.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/tls_roots.hpp"

namespace vemra::net {

namespace asio = boost::asio;

namespace {

std::size_t root_count(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  std::size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// The reason for a refused chain travels as an OpenSSL error of a library of
// this program's own, first in the queue, where the handshake's error code
// is taken from: the code's message is then the reason itself, for every
// caller that reports a failed handshake. Each distinct text is registered
// once and kept for the life of the process.
unsigned long error_for(const std::string& text) {
  static std::mutex mutex;
  static const int lib = ERR_get_next_error_library();
  static std::deque<std::string> texts;
  static std::deque<std::array<ERR_STRING_DATA, 2>> tables;
  // Reasons are few (a handful of statuses and policy errors); past the
  // limit a fixed text stands for the rest.
  constexpr std::size_t k_limit = 256;
  constexpr std::string_view k_past_limit = "the system does not trust the server's certificate chain";
  std::lock_guard lock{mutex};
  const std::string_view wanted = texts.size() < k_limit ? std::string_view{text} : k_past_limit;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == wanted) return ERR_PACK(lib, 0, static_cast<int>(i + 1));
  }
  texts.emplace_back(wanted);
  const int reason = static_cast<int>(texts.size());
  tables.push_back({ERR_STRING_DATA{ERR_PACK(lib, 0, reason), texts.back().c_str()}, ERR_STRING_DATA{0, nullptr}});
  ERR_load_strings(lib, tables.back().data());
  return ERR_PACK(lib, 0, reason);
}

std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::vector<unsigned char> der{out, out + n};
  OPENSSL_free(out);
  return der;
}

X509* x509_of(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The host the connection was prepared for (prepare_tls), as text.
std::string host_of(X509_STORE_CTX* sc) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sc);
  if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0)) return name;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (ip == nullptr) return {};
  std::string out{ip};
  OPENSSL_free(ip);
  return out;
}

// OpenSSL's verification of the server's chain, asked of the system first.
// Where the system has a check of its own, its verdict on trust stands:
// a refusal fails the handshake with its reason, and a trusted chain is then
// verified by OpenSSL against the very root the system chose (with the
// issuers it found), so that the host name, dates and the observers of
// verification work as they do everywhere else.
int verify_server(X509_STORE_CTX* sc, void* /*unused*/) {
  X509* leaf = X509_STORE_CTX_get0_cert(sc);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sc);
  std::vector<std::vector<unsigned char>> ders;
  if (leaf != nullptr) ders.push_back(der_of(leaf));
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (c != leaf && X509_cmp(c, leaf) != 0) ders.push_back(der_of(c));
  }
  platform::ServerChainCheck check = platform::check_server_chain(ders, host_of(sc));
  using Verdict = platform::ServerChainCheck::Verdict;
  if (check.verdict == Verdict::NotChecked) return X509_verify_cert(sc);
  if (check.verdict == Verdict::Refused) {
    X509_STORE_CTX_set_error(sc, X509_V_ERR_CERT_UNTRUSTED);
    const unsigned long code = error_for(check.reason);
    ERR_raise(ERR_GET_LIB(code), ERR_GET_REASON(code));
    return 0;
  }

  // The root the system chose is the only trusted one; what lies between it
  // and the server joins what the server sent.
  std::vector<X509*> owned;
  STACK_OF(X509)* trusted = sk_X509_new_null();
  STACK_OF(X509)* issuers = sent != nullptr ? sk_X509_dup(sent) : sk_X509_new_null();
  for (std::size_t i = 0; i < check.chain.size(); ++i) {
    const bool root = i + 1 == check.chain.size();
    if (i == 0 && !root) continue;  // the server's own certificate
    X509* c = x509_of(check.chain[i]);
    if (c == nullptr) continue;
    owned.push_back(c);
    sk_X509_push(root ? trusted : issuers, c);
  }
  X509_STORE_CTX_set0_trusted_stack(sc, trusted);
  X509_STORE_CTX_set0_untrusted(sc, issuers);
  // The system may anchor trust in a certificate that is not self-signed.
  X509_STORE_CTX_set_flags(sc, X509_V_FLAG_PARTIAL_CHAIN);
  const int verified = X509_verify_cert(sc);
  X509_STORE_CTX_set0_untrusted(sc, sent);
  X509_STORE_CTX_set0_trusted_stack(sc, nullptr);
  sk_X509_free(issuers);
  sk_X509_free(trusted);
  for (X509* c : owned) X509_free(c);
  return verified;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> make_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  platform::add_system_roots(SSL_CTX_get_cert_store(native));
  if (root_count(native) == 0) {
    return Error{fmt::format("no native root CA certificates found (checked {})", platform::system_roots_description())};
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(native, verify_server, nullptr);
  return ctx;
}

boost::system::error_code prepare_tls(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()};
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()};
    }
  }
  return {};
}

}  // namespace vemra::net
