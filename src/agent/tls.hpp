// The agent's TLS server configuration from its PEM files.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "app/result.hpp"

namespace vemra::agent {

// TLS 1.2 and 1.3, ALPN "h2" then "http/1.1", no client certificates. The
// certificate file supplies the chain (every CERTIFICATE block); the key file
// must hold exactly one private key (PKCS#8, PKCS#1 or SEC1 PEM).
Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_config(const std::filesystem::path& cert_path,
                                                                   const std::filesystem::path& key_path);

}  // namespace vemra::agent
