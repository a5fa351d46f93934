// Accepting and the TLS handshake; ALPN then hands the connection to its
// HTTP/1.1 or HTTP/2 session. Each connection, its Tally call included, runs
// on one of the event loops, each of which one thread runs: no strand is
// needed, and a completion is handled at once instead of being queued again.
#include "agent/server.hpp"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include "agent/connection.hpp"
#include "platform/platform.hpp"
#include "platform/tcp_options.hpp"

namespace vemra::agent {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(tcp::socket&& socket, std::shared_ptr<const Shared> shared, ConnectionSlot slot)
      : slot_(std::move(slot)), stream_(beast::tcp_stream{std::move(socket)}, *shared->tls), shared_(std::move(shared)) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // The agent serves its own user's programs only. The client's owner is
      // asked once, before anything is read, on the connection's own thread:
      // a connection of another user is closed here (this object ends with
      // the socket and gives its slot back), so it holds none of the slots
      // the owner's own clients need. An owner that cannot be told is served
      // as before, the routes that need the owner refusing it.
      self->same_user_ = client_is_same_user(beast::get_lowest_layer(self->stream_).socket());
      if (self->same_user_ == false) return;
      beast::get_lowest_layer(self->stream_).expires_after(self->shared_->limits.handshake);
      self->stream_.async_handshake(ssl::stream_base::server,
                                    beast::bind_front_handler(&Handshake::on_handshake, self));
    });
  }

 private:
  void on_handshake(beast::error_code ec) {
    // A failed or too slow handshake just ends the connection.
    if (ec) return;
    beast::get_lowest_layer(stream_).expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    PeerUser peer{[same = same_user_] { return same; }};
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      start_http2(std::move(stream_), shared_, std::move(slot_), std::move(peer));
    } else {
      start_http1(std::move(stream_), shared_, std::move(slot_), std::move(peer));
    }
  }

  ConnectionSlot slot_;  // first, so it is given back after the socket has closed
  TlsStream stream_;
  std::shared_ptr<const Shared> shared_;
  std::optional<bool> same_user_;  // the client's owner, asked at accept
};

}  // namespace

struct AgentServer::Impl : std::enable_shared_from_this<AgentServer::Impl> {
  Impl(const std::vector<net::io_context*>& contexts, std::shared_ptr<const Shared> shared)
      : contexts(contexts),
        acceptor(contexts.front()->get_executor()),
        retry(acceptor.get_executor()),
        shared(std::move(shared)) {}

  void do_accept() {
    net::io_context& context = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor.async_accept(context.get_executor(), beast::bind_front_handler(&Impl::on_accept, shared_from_this()));
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopped) return;
    if (ec) {
      // Out of descriptors or a connection that died in the queue: the
      // listener stays; it tries again shortly.
      retry.expires_after(std::chrono::milliseconds{100});
      retry.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->do_accept();
      });
      return;
    }
    ++open;
    // Answers go out as soon as they are written, not held back for an
    // acknowledgement of what went before.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The connection may run on another loop; until its slot is given back
    // it counts as work of the accepting loop, whose run() would otherwise
    // return while the listener is paused and none of the open connections
    // happens to be its own.
    try {
      std::make_shared<Handshake>(std::move(socket), shared,
                                  ConnectionSlot{[self = shared_from_this(),
                                                  home = net::prefer(acceptor.get_executor(),
                                                                     net::execution::outstanding_work.tracked)] {
                                    net::post(home, [self] { self->on_connection_end(); });
                                  }})
          ->run();
    } catch (const std::exception&) {
      // No memory for this client's TLS state: it is closed (its slot given
      // back), and the listener goes on taking the next.
    }
    // At the limit the next clients wait in the listen queue, where they
    // cost this process nothing, until a connection ends.
    if (open >= shared->limits.max_connections) {
      paused = true;
      return;
    }
    do_accept();
  }

  void on_connection_end() {
    --open;
    // Each connection's TLS and HTTP state is freed piecemeal across the
    // threads' heaps; once none is left, the pages they held go back.
    if (open == 0) platform::release_free_memory();
    if (paused && !stopped) {
      paused = false;
      do_accept();
    }
  }

  std::vector<net::io_context*> contexts;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<const Shared> shared;
  // On the acceptor's loop:
  std::size_t next_context = 0;
  std::size_t open = 0;  // connections from accept to their end
  bool paused = false;   // not accepting until a connection ends
  bool stopped = false;  // the server is being destroyed
};

AgentServer::AgentServer(net::io_context& ioc, std::shared_ptr<ssl::context> tls, AgentState state, TallyHook tally,
                         ServerLimits limits)
    : AgentServer(std::vector<net::io_context*>{&ioc}, std::move(tls), std::move(state), std::move(tally), limits) {}

AgentServer::AgentServer(const std::vector<net::io_context*>& contexts, std::shared_ptr<ssl::context> tls,
                         AgentState state, TallyHook tally, ServerLimits limits) {
  auto shared = std::make_shared<Shared>();
  shared->tls = std::move(tls);
  shared->state = std::move(state);
  shared->tally = std::move(tally);
  shared->limits = limits;
  impl_ = std::make_shared<Impl>(contexts, std::move(shared));
}

AgentServer::~AgentServer() {
  net::post(impl_->acceptor.get_executor(), [impl = impl_] {
    impl->stopped = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
  });
}

beast::error_code AgentServer::listen(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) ec = platform::claim_listening_port(a);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closed again, so that a later call can try anew.
    beast::error_code ignored;
    a.close(ignored);
    return ec;
  }
  impl_->do_accept();
  return {};
}

std::uint16_t AgentServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace vemra::agent
