// Connections over wss: the TLS and WebSocket handshakes, compiled for a TLS
// stream only.
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

void Server::start_tls(tcp::socket socket, std::size_t n, std::string plan) {
  auto ws = std::make_shared<TlsWs>(beast::tcp_stream{std::move(socket)}, *tls_);
  net::co_spawn(ioc_, run_tls(ws, n, std::move(plan)), net::detached);
}

}  // namespace vemra::cloud_sim
