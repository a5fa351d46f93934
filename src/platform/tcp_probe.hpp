// Plain TCP connects to local addresses: whether something accepts
// connections there, and a connect that settles within the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vemra::platform {

// Looks `host` up with the system resolver and tries each of its addresses
// in turn, each limited to `limit`; true as soon as one accepts. Nothing is
// sent, and the socket is closed straight away.
bool accepts_connections(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

// A connect made outside the event loop. On Linux a connection to a local
// listener is settled by the time connect(2) returns, so one look at the
// socket tells the outcome: the socket never has to be waited on through
// the loop only to learn that it connected (or was refused).
struct QuickConnect {
  enum class State {
    connected,    // the socket is connected
    failed,       // `error` says why
    pending,      // still connecting: wait until the socket is writable, then ask connect_error
    not_started,  // this system keeps Asio's own connect: nothing was done
  };
  State state = State::not_started;
  // From quick_connect, connected or pending: the caller's. A descriptor, or
  // a SOCKET on Windows (Asio's own name for either).
  boost::asio::detail::socket_type handle = boost::asio::detail::invalid_socket;
  boost::system::error_code error;
};

// Windows keeps Asio's overlapped connect (not_started): a refused connect
// is reported there only through select's exception set, which a plain wait
// for writability would miss.

// Connects a socket of its own to `endpoint`, without registering it with
// any event loop: for a connection that is closed at once, or adopted by an
// Asio socket when it is still pending. Nothing is left open when it failed.
QuickConnect quick_connect(const boost::asio::ip::tcp::endpoint& endpoint);

// Connects `socket`, already opened for the endpoint's protocol, to
// `endpoint`; the socket is left non-blocking.
QuickConnect quick_connect(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint);

// The outcome of a pending connect once its socket is writable.
boost::system::error_code connect_error(boost::asio::ip::tcp::socket& socket);

// Closes a handle from quick_connect that was not adopted by an Asio socket.
void close_handle(boost::asio::detail::socket_type handle);

}  // namespace vemra::platform
