// Connections over ws: the WebSocket handshake, compiled for a plain TCP
// stream only.
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud-sim/server_impl.hpp"

namespace vemra::cloud_sim {

void Server::start_plain(tcp::socket socket, std::size_t n, std::string plan) {
  auto ws = std::make_shared<PlainWs>(std::move(socket));
  net::co_spawn(ioc_, run_plain(ws, n, std::move(plan)), net::detached);
}

}  // namespace vemra::cloud_sim
