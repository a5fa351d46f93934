// The TLS client side of outgoing connections: a context that trusts the
// operating system's root certificates, and the server name and host name
// checks of one connection.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "core/result.hpp"

namespace vemra::net {

// A client context that trusts the operating system's root certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context();

// Server name and host name checking on one TLS connection.
boost::system::error_code prepare_tls(SSL* ssl, const std::string& host);

}  // namespace vemra::net
