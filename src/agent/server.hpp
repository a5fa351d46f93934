// The agent's HTTPS server: TLS with a handshake deadline, then HTTP/1.1
// (Beast) or HTTP/2 (nghttp2) as ALPN chose, both driving the same router.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "agent/router.hpp"
#include "agent/server_settings.hpp"

namespace vemra::agent {

class AgentServer {
 public:
  AgentServer(boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> tls, AgentState state,
              TallyHook tally, ServerLimits limits = {});
  // Connections, and the Tally calls they make, are spread over `contexts`
  // in turn; the first also accepts. Each context must be run by one thread
  // only: a connection's handlers rely on that instead of a strand, and its
  // work never hops between threads. The first has work while the listener
  // or any connection is open.
  AgentServer(const std::vector<boost::asio::io_context*>& contexts, std::shared_ptr<boost::asio::ssl::context> tls,
              AgentState state, TallyHook tally, ServerLimits limits = {});
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Binds and starts accepting on the io_context's threads. After a failure
  // the socket is closed, and listen may be called again.
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
  std::uint16_t port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemra::agent
