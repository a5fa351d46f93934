// TCP settings that Asio does not offer, or whose meaning differs between
// systems.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace vemra::platform {

// Limits how long data sent on `socket` may stay unacknowledged before the
// system gives up on the connection, so that a write into a path that died
// fails within `limit` instead of after many minutes of retransmissions
// (about 15 on Linux). False when the system refuses the setting.
bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit);

// Readies an opened listening socket, before it is bound, so that no other
// socket can bind its port while it is in use. Windows: SO_EXCLUSIVEADDRUSE
// (its SO_REUSEADDR would let a second socket, of any program, bind the same
// port and take connections). Linux: SO_REUSEADDR, which there only lets a
// restarted server bind past connections in TIME_WAIT and never beside a
// listener.
boost::system::error_code claim_listening_port(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace vemra::platform
