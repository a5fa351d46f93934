// The test CONNECT proxy: one thread running Asio coroutines.
#include "support/connect_proxy.hpp"

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/text.hpp"

namespace vemra::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

// Copies one direction of the tunnel until it ends, then ends the other
// side's sending so that each peer sees the close.
awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  // The buffer lives in the coroutine frame and so survives each suspension; the sockets are held
  // by value for the same reason.
  std::array<char, 16384> buffer{};
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = co_await from->async_read_some(net::buffer(buffer), net::redirect_error(use_awaitable, ec));
    // The peer's normal end of stream arrives here as an error code too, so a close and a failure
    // leave the loop alike.
    if (ec) break;
    co_await net::async_write(*to, net::buffer(buffer.data(), n), net::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  // Only the sending side is closed, so the opposite pump can go on delivering data. Passing ec
  // keeps a socket that is already disconnected from throwing.
  to->shutdown(tcp::socket::shutdown_send, ec);
}

// host and port of "CONNECT host:port HTTP/1.1", brackets removed.
std::pair<std::string, std::string> connect_target(const std::string& request) {
  const auto first = request.find(' ');
  // When the first space is missing, first + 1 wraps to 0, which is a valid start; the check below
  // then rejects the request.
  const auto second = request.find(' ', first + 1);
  // An empty host is not a loopback address, so serve closes the connection for a malformed
  // request.
  if (first == std::string::npos || second == std::string::npos) return {};
  std::string authority = request.substr(first + 1, second - first - 1);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9000"
  // splits at index 5 into "[::1]" and "9000", and the host becomes "::1".
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, authority.substr(colon + 1)};
}

// Tests never dial outside this machine, whatever a request names.
bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // This parses the text and looks nothing up, so a host name other than localhost sets ec and is
  // turned down.
  const auto addr = net::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

// All coroutines run on the single thread inside io.run(), so they need no lock among themselves.
// The mutex guards only requests and connections, which the test's threads read. io is declared
// before the acceptor because the acceptor is built from it.
struct ConnectProxy::Impl {
  net::io_context io;
  // Port 0 lets the system choose a free port, and the next member reads it back. The acceptor
  // listens from here on, so clients can connect before the thread runs.
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  const std::uint16_t port = acceptor.local_endpoint().port();
  Handler handler;
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::size_t connections = 0;
  std::thread thread;

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket client = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock{mu};
        ++connections;
      }
      // Each connection gets its own coroutine, so one that is held open does not keep others from
      // being accepted.
      net::co_spawn(io, serve(std::move(client)), net::detached);
    }
  }

  awaitable<void> serve(tcp::socket client) {
    boost::system::error_code ec;
    std::string buffer;
    // The read may take in more than the header: n counts up to and including the empty line, and
    // the rest stays in buffer.
    const std::size_t n = co_await net::async_read_until(client, net::dynamic_buffer(buffer), "\r\n\r\n",
                                                         net::redirect_error(use_awaitable, ec));
    // A client that leaves before completing its header has been counted in connections but adds
    // nothing to requests.
    if (ec) co_return;
    const std::string request = buffer.substr(0, n);
    {
      std::lock_guard lock{mu};
      // Recorded before the answer goes out, so a client that has seen the answer can rely on
      // requests() containing its header.
      requests.push_back(request);
    }
    // The handler runs on the proxy's thread without the lock held: it may call requests(), but
    // while it blocks, every connection waits.
    const ProxyReply reply = handler(request);
    co_await net::async_write(client, net::buffer(reply.answer), net::redirect_error(use_awaitable, ec));
    if (ec || reply.then == ProxyReply::Then::Close) co_return;
    if (reply.then == ProxyReply::Then::CloseOnData || reply.then == ProxyReply::Then::Hold) {
      std::array<char, 4096> sink{};
      // Waits for the client's first bytes or its close; a close sets ec, and the loop below is
      // then skipped.
      co_await client.async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
      // A clean end (FIN) rather than a reset: the rest of what the client
      // sends is read and dropped until it closes too.
      if (reply.then == ProxyReply::Then::CloseOnData) client.shutdown(tcp::socket::shutdown_send, ec);
      while (!ec) co_await client.async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
      co_return;
    }
    const auto [host, port] = connect_target(request);
    if (!loopback(host)) co_return;
    tcp::resolver resolver{io};
    const auto results = co_await resolver.async_resolve(host, port, net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto upstream = std::make_shared<tcp::socket>(io);
    // Tries the resolved addresses in turn, as localhost may give both an IPv6 and an IPv4 one.
    co_await net::async_connect(*upstream, results, net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Bytes the client sent after its request already belong to the tunnel.
    if (buffer.size() > n) {
      // Sent before the pumps start, so these bytes stay ahead of later ones. With a 60-byte
      // header and 75 bytes in buffer, 15 are forwarded.
      co_await net::async_write(*upstream, net::buffer(buffer.data() + n, buffer.size() - n),
                                net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    // Both pumps share both sockets, which close when the second pump ends.
    auto downstream = std::make_shared<tcp::socket>(std::move(client));
    net::co_spawn(io, pump(downstream, upstream), net::detached);
    net::co_spawn(io, pump(upstream, downstream), net::detached);
  }
};

ProxyReply ConnectProxy::tunnel() { return {"HTTP/1.1 200 Connection established\r\n\r\n", ProxyReply::Then::Tunnel}; }

ProxyReply ConnectProxy::refuse(const std::string& status_line, const std::string& extra_headers) {
  // Each line in extra_headers must bring its own "\r\n", as nothing is added between it and
  // Content-Length.
  return {"HTTP/1.1 " + status_line + "\r\n" + extra_headers + "Content-Length: 0\r\n\r\n", ProxyReply::Then::Close};
}

ConnectProxy::ConnectProxy(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // The accept loop is queued before the thread starts; with no work, run() would return at once.
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread{[io = &impl_->io] { io->run(); }};
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  // Impl may be destroyed only after the thread has left run(), because the coroutines use its
  // members.
  impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock{impl_->mu};
  return impl_->requests;
}

std::size_t ConnectProxy::connections() const {
  std::lock_guard lock{impl_->mu};
  return impl_->connections;
}

std::string header_value(const std::string& request, const std::string& name) {
  // Starting at the end of the request line keeps that line, whose target contains a colon, from
  // being matched as a header.
  std::size_t pos = request.find("\r\n");
  while (pos != std::string::npos && pos + 2 < request.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = request.find("\r\n", start);
    const std::string line = request.substr(start, end - start);
    const auto colon = line.find(':');
    // The first matching header wins. The closing empty line has no colon, and the loop ends after
    // it because pos + 2 reaches the size.
    if (colon != std::string::npos && ascii_iequals(line.substr(0, colon), name)) {
      return std::string{trim_unicode(std::string_view{line}.substr(colon + 1))};
    }
    pos = end;
  }
  return {};
}

}  // namespace vemra::test
