// Linux: connects with a non-blocking socket and poll(2).
#include "platform/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/linux/fd.hpp"

namespace vemra::platform {
namespace {

// The error a connect left on `fd`: 0 once it has connected.
int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call on the same socket can return 0 after a
  // failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool try_connect(const addrinfo& ai, std::chrono::milliseconds limit) {
  const Fd fd{::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol)};
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd.get(), POLLOUT, 0};
  // The deadline is fixed once so that interrupted polls do not extend the wait: with a limit of
  // 500 ms and a signal after 200 ms, the next poll gets at most 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Writable only means the attempt has ended; a refused connection wakes poll too, so the
    // socket's error decides.
    return socket_error(fd.get()) == 0;
  }
}

QuickConnect connect_failed(int error) {
  QuickConnect result;
  result.state = QuickConnect::State::failed;
  result.error = {error, boost::system::system_category()};
  return result;
}

// A non-blocking connect on `fd` and one look at how it went.
QuickConnect connect_and_look(int fd, const boost::asio::ip::tcp::endpoint& endpoint) {
  QuickConnect result;
  result.state = QuickConnect::State::connected;
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return result;
  if (errno != EINPROGRESS) return connect_failed(errno);
  pollfd pfd{fd, POLLOUT, 0};
  // A zero timeout makes this a look, not a wait: no event yet means the connect is still pending.
  const int ready = ::poll(&pfd, 1, 0);
  if (ready < 0) return connect_failed(errno);
  if (ready == 0) {
    result.state = QuickConnect::State::pending;
  } else if ((pfd.revents & (POLLERR | POLLHUP)) != 0) {
    const int err = socket_error(fd);
    // A failed result must not carry code 0, which would read as success, so a hang-up without a
    // recorded error is reported as a refusal.
    return connect_failed(err != 0 ? err : ECONNREFUSED);
  }
  return result;
}

}  // namespace

// True as soon as one resolved address accepts. The limit applies to each address in turn and not
// to the name lookup: two silent addresses at 500 ms each take about a second.
bool accepts_connections(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard{res, &::freeaddrinfo};
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (try_connect(*ai, limit)) return true;
  }
  return false;
}

QuickConnect quick_connect(const boost::asio::ip::tcp::endpoint& endpoint) {
  Fd fd{::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (fd.get() < 0) return connect_failed(errno);
  QuickConnect result = connect_and_look(fd.get(), endpoint);
  // A connected or pending socket passes to the caller, who must close it; on failure fd still
  // owns it and closes it on return.
  if (result.state != QuickConnect::State::failed) result.handle = fd.release();
  return result;
}

// Works on the caller's own socket, which is left in non-blocking mode; ownership does not move
// and result.handle is not set here.
QuickConnect quick_connect(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return connect_failed(ec.value());
  return connect_and_look(socket.native_handle(), endpoint);
}

// Meant for a pending connect once the socket has turned writable: before that, the error is 0 as
// well, which looks the same as connected.
boost::system::error_code connect_error(boost::asio::ip::tcp::socket& socket) {
  return {socket_error(socket.native_handle()), boost::system::system_category()};
}

void close_handle(boost::asio::detail::socket_type handle) { ::close(handle); }

}  // namespace vemra::platform
