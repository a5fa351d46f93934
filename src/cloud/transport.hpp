// The transport under the cloud session: the TCP connection, direct or
// through a proxy's tunnel, and the TLS client context and checks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/ssl.h>

#include "cloud/proxy.hpp"
#include "cloud/wss.hpp"
#include "core/result.hpp"

namespace vemra::cloud {

// Opens the TCP connection that carries the session: to the cloud service
// itself, or to the proxy and through the tunnel it opens with CONNECT. The
// stream's deadline, set for the whole opening, covers the proxy exchange.
boost::asio::awaitable<Status> connect_transport(boost::beast::tcp_stream& stream, const CloudUrl& url,
                                                 const std::optional<ProxyServer>& proxy, const SessionEnv& env);

// Asks the proxy that `stream` is connected to for a tunnel to the cloud
// service (CONNECT) and reads its answer, and not a byte more. The proxy's
// status line ("HTTP/1.1 200 Connection established") when it opened the
// tunnel; otherwise the error naming the proxy and its answer.
boost::asio::awaitable<Result<std::string>> open_tunnel(boost::beast::tcp_stream& stream, const CloudUrl& url,
                                                        const ProxyServer& proxy, const SessionEnv& env);

// A client context that trusts the operating system's root certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context();

// Server name and host name checking on one TLS connection.
boost::system::error_code prepare_tls(SSL* ssl, const std::string& host);

}  // namespace vemra::cloud
