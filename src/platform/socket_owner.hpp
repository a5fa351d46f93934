// Which local account a TCP client belongs to, for services that listen on
// the loopback address and serve only the user who runs them.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace vemra::platform {

// For a connection this process accepted (`local` is its own end, `remote`
// the client's end on the same machine): true when the client's socket is
// owned by the user this process runs as, false when another user owns it,
// and std::nullopt when the owner cannot be told (the client's socket is
// gone, or the system would not say).
std::optional<bool> peer_is_same_user(const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& remote);

}  // namespace vemra::platform
