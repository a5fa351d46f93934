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
// Where the system has a certificate check of its own (Windows), a
// server's chain is trusted only when that check trusts it; a refusal
// fails the handshake with an error whose text is the system's reason.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context();

// Server name and host name checking on one TLS connection.
boost::system::error_code prepare_tls(SSL* ssl, const std::string& host);

}  // namespace vemra::net
