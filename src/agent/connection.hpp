// What the server's connections share, for the handshake and the two
// protocol sessions in their own files; not part of the agent's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "agent/router.hpp"
#include "agent/server_settings.hpp"

namespace vemra::agent {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The most a request head may take, over either protocol.
constexpr std::uint32_t k_header_limit = 64 * 1024;

struct Shared {
  std::shared_ptr<boost::asio::ssl::context> tls;
  AgentState state;
  TallyHook tally;
  ServerLimits limits;
};

// Held by a connection from its accept to its end; giving it back lets the
// listener take the next client when it had stopped at the limit.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::function<void()> release) : release_(std::move(release)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// Whether the client of an accepted connection belongs to the user running
// the agent (platform::peer_is_same_user): nullopt when that cannot be told.
std::optional<bool> client_is_same_user(const boost::asio::ip::tcp::socket& socket);

// Starts the Tally hook for a connection whose loop is `executor`; `done`
// gets the answer there, never before this returns, and only once, unless
// the returned TallyCancel is called first. A hook that throws, or whose call
// ends without an answer (a handler of it threw), is answered 500.
TallyCancel run_tally(const std::shared_ptr<const Shared>& shared, const boost::asio::any_io_executor& executor,
                      const RequestHead& head, TallyCall call, TallyDone done);

// Serve a connection whose TLS handshake is done, over the protocol ALPN
// chose; `peer` answers for the client's owner as checked at accept.
void start_http1(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot, PeerUser peer);
void start_http2(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot, PeerUser peer);

}  // namespace vemra::agent
