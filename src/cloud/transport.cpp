/*
 * Resolves and connects the TCP stream a session runs on, straight to the service or to a proxy
 * that is then asked for a tunnel, and prepares the TLS objects used above that stream. Each
 * network step reports through an error_code, which becomes the returned Error. TLS setup has two
 * stages: a context holding the trusted roots, then name checks set on a single connection, which
 * must be in place before its handshake. No handshake is done here.
 */
#include "cloud/transport.hpp"

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "cloud/link_error.hpp"
#include "core/text.hpp"
#include "platform/tls_roots.hpp"

namespace vemra::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using net::use_awaitable;

namespace {

// Counts certificates alone, since an X509_STORE can also hold revocation lists, which give
// nothing to trust.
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

Result<std::shared_ptr<net::ssl::context>> make_tls_context() {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  platform::add_system_roots(SSL_CTX_get_cert_store(native));
  // With no root for a chain to end at, verification could only fail later, with a message that
  // says less about the cause.
  if (root_count(native) == 0) {
    return Error{fmt::format("no native root CA certificates found (checked {})", platform::system_roots_description())};
  }
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate does
  // not verify.
  ctx->set_verify_mode(net::ssl::verify_peer);
  return ctx;
}

boost::system::error_code prepare_tls(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // Parsing serves as the test for an IP literal: an error here just means a host name and is not
  // returned.
  net::ip::make_address(host, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    // An IP literal is matched against the certificate's IP address entries; no SNI is sent, as
    // that extension carries DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
    }
  } else {
    // Two separate jobs: the first call puts the name in the ClientHello so the server can pick
    // its certificate, the second makes verification compare the certificate with that name.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
    }
  }
  return {};
}

namespace {

// The deadline may strike at any step with the proxy; it is named as such.
Error proxy_failed(const ProxyServer& proxy, const beast::error_code& e, std::string_view doing,
                   const SessionEnv& env) {
  if (e == beast::error::timeout) {
    return Error{ErrorKind::TimedOut,
                 fmt::format("no answer from proxy {} within {}", proxy.display(), format_limit(env.auth_time_limit))};
  }
  return Error{kind_of(e), fmt::format("proxy {}: {}: {}", proxy.display(), doing, e.message())};
}

}  // namespace

net::awaitable<Result<std::string>> open_tunnel(beast::tcp_stream& stream, const CloudUrl& url,
                                                const ProxyServer& proxy, const SessionEnv& env) {
  beast::error_code ec;
  const std::string request = connect_request(url.host, url.port, proxy.credentials);
  // The buffer only points at the request, which the coroutine frame keeps alive until the write
  // completes.
  co_await net::async_write(stream, net::buffer(request), net::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy_failed(proxy, ec, "sending the tunnel request failed", env);
  // One byte at a time: whatever follows the answer's header already belongs
  // to the tunnel, and the TLS and WebSocket layers read from the socket,
  // not from a buffer of ours.
  std::string received;
  char byte = 0;
  while (scan_proxy_answer(received) == AnswerScan::NeedMore) {
    co_await stream.async_read_some(net::buffer(&byte, 1), net::redirect_error(use_awaitable, ec));
    if (ec) {
      co_return ec == beast::error::timeout ? proxy_failed(proxy, ec, "", env)
                                            : Error{kind_of(ec), tunnel_broken(proxy, ec, received)};
    }
    received.push_back(byte);
  }
  if (auto answer = tunnel_answer(proxy, received); !answer) co_return answer.error();
  // The trim also removes the '\r' that precedes the '\n' of an HTTP line.
  co_return std::string{trim_ascii_whitespace(received.substr(0, received.find('\n')))};
}

net::awaitable<Status> connect_transport(beast::tcp_stream& stream, const CloudUrl& url,
                                         const std::optional<ProxyServer>& proxy, const SessionEnv& env) {
  auto ex = stream.get_executor();
  beast::error_code ec;
  const std::string who = proxy ? proxy->display() : std::string{};

  tcp::resolver resolver{ex};
  // With a proxy, only the proxy's name is resolved here; the service's host travels as text in
  // the CONNECT request.
  auto results = co_await resolver.async_resolve(proxy ? proxy->host : url.host, proxy ? proxy->port : url.port,
                                                 net::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy ? proxy_failed(*proxy, ec, "cannot resolve its name", env) : link_error(ec);
  if (results.empty()) {
    co_return proxy ? Error{ErrorKind::Io, fmt::format("proxy {}: could not resolve to any address", who)}
                    : Error{ErrorKind::Io, "could not resolve to any address"};
  }
  co_await stream.async_connect(results, net::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy ? proxy_failed(*proxy, ec, "cannot connect", env) : opening_error(ec, env.auth_time_limit);
  // Results and heartbeats are small frames that should leave at once rather
  // than wait for the previous one's acknowledgement.
  stream.socket().set_option(tcp::no_delay(true), ec);
  // The result of setting no_delay is left unexamined: a socket without it still works, just with
  // more latency.
  if (!proxy) co_return Unit{};
  auto tunnel = co_await open_tunnel(stream, url, *proxy, env);
  if (!tunnel) co_return tunnel.error();
  co_return Unit{};
}

}  // namespace vemra::cloud
