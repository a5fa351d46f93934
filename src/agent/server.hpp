// The agent's HTTPS server: TLS with a handshake deadline, then HTTP/1.1
// (Beast) or HTTP/2 (nghttp2) as ALPN chose, both driving the same router.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "agent/router.hpp"

namespace vemra::agent {

class BlockingPool;

// Deadlines and sizes of every network step; the defaults are the product's.
struct ServerLimits {
  std::chrono::milliseconds handshake{10000};  // the whole TLS handshake
  std::chrono::milliseconds idle{30000};       // waiting for (the whole head of) the next request
  std::chrono::milliseconds body{60000};       // receiving one request body
  std::chrono::milliseconds write{60000};      // sending one answer
  std::size_t h2_max_streams = 100;            // concurrent HTTP/2 streams per connection
  // After an HTTP/1.1 connection's last answer the client may still be
  // sending a body it wrote without waiting; that much is read and dropped
  // (a whole refused body, with room to spare) for at most that long, so the
  // client gets to read the answer before the connection closes.
  std::chrono::milliseconds drain_time{5000};
  std::size_t drain_bytes = BODY_LIMIT + 4 * 1024 * 1024;
  // Connections open at once; further clients wait in the listen queue.
  std::size_t max_connections = 512;
};

// Runs a Tally call; called on the blocking pool, never on a network thread.
// An exception thrown here is answered 500 "internal error: ...".
using TallyHook = std::function<Response(const RequestHead& head, TallyCall call)>;

class AgentServer {
 public:
  AgentServer(boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> tls, AgentState state,
              TallyHook tally, ServerLimits limits = {});
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Binds and starts accepting on the io_context's threads.
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<BlockingPool> pool_;  // destroyed last: waits for running Tally calls
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemra::agent
