// Which local account a TCP socket belongs to: the clients of services that
// listen on the loopback address and serve only the user who runs them, and
// the listeners this process talks to, which on a machine shared by several
// users (each in a session of their own, all sharing the loopback ports) may
// be another user's.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/listener_owner.hpp"

namespace vemra::platform {

// For a connection this process accepted (`local` is its own end, `remote`
// the client's end on the same machine): true when the client's socket is
// owned by the user this process runs as (on Windows: by a process of that
// user in this session, that was running when the connection was made),
// false when another user owns it, and std::nullopt when the owner cannot be
// told (the client's socket is gone, or the system would not say).
std::optional<bool> peer_is_same_user(const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& remote);

// The owner of the socket that a connection to `endpoint` (an address of
// this machine) would reach: a listener on exactly that address, else one on
// the wildcard address of its family (or, for IPv4, a dual-stack IPv6 one).
ListenerOwner listener_owner(const boost::asio::ip::tcp::endpoint& endpoint);

// The file name of the program whose socket listens where listener_owner
// looks (e.g. "nginx.exe"), as UTF-8; empty when nothing listens there or the
// system does not say (on Linux a process of another user is not readable).
std::string listener_program(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vemra::platform
