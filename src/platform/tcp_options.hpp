// Per-connection TCP settings that Asio does not offer.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace vemra::platform {

// Limits how long data sent on `socket` may stay unacknowledged before the
// system gives up on the connection, so that a write into a path that died
// fails within `limit` instead of after many minutes of retransmissions
// (about 15 on Linux). False when the system refuses the setting.
bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit);

}  // namespace vemra::platform
