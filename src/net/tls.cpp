#include "net/tls.hpp"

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

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> make_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  platform::add_system_roots(SSL_CTX_get_cert_store(native));
  if (root_count(native) == 0) {
    return Error{fmt::format("no native root CA certificates found (checked {})", platform::system_roots_description())};
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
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
