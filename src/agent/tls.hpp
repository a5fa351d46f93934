// The agent's TLS server configuration from its PEM files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"

namespace vemra::agent {

// TLS 1.2 and 1.3, ALPN "h2" then "http/1.1", no client certificates. The
// certificate file supplies the chain (every CERTIFICATE block); the key file
// must hold exactly one private key (PKCS#8, PKCS#1 or SEC1 PEM). Idle
// connections give their record buffers back.
Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_config(const std::filesystem::path& cert_path,
                                                                   const std::filesystem::path& key_path);

// The close_notify alert of `ssl` as the bytes to put on the wire, without
// waiting for the peer's; the connection's other TLS output must already be
// flushed. Empty when none can be made. Afterwards the connection can no
// longer send data.
std::string close_notify(SSL* ssl);

}  // namespace vemra::agent
