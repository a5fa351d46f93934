// Sockets of another account, for the tests of code that must tell users
// apart: a child process that drops to uid and gid 65534 ("nobody") and, as
// that user, listens like a small Tally or holds client connections open.
// Linux only; starting one needs root (may_start_as_other_user()).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vemra::probes {

inline constexpr unsigned OTHER_USER_ID = 65534;

// A listener of another user on `address` and `port` (0: a free one) that
// answers every request with 200 and `answer` as text/xml, one connection
// at a time, and counts what reaches it. An IPv6 address listens for IPv6
// only. Throws std::runtime_error when it cannot start.
class OtherUserListener {
 public:
  OtherUserListener(const std::string& address, std::string answer, std::uint16_t port = 0);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  std::uint16_t port() const { return port_; }

  struct Seen {
    std::size_t connections = 0;  // accepted
    std::size_t requests = 0;     // connections that carried bytes
  };
  // Everything that reached the listener before this call. The listener
  // takes connections in the order they arrived, so a connection of this
  // call's own, which it does not count, comes after all of them.
  Seen seen();

 private:
  int pid_ = -1;
  int events_ = -1;  // the child's reports, read end
  std::uint16_t port_ = 0;
  std::string address_;
  Seen seen_;
};

// `count` connections of another user to `endpoint`, held open until the
// server ends them or this object goes away. The constructor returns once
// all are connected (the server may not have accepted them yet). Throws
// std::runtime_error when they cannot be made.
class OtherUserClients {
 public:
  OtherUserClients(const boost::asio::ip::tcp::endpoint& endpoint, std::size_t count);
  ~OtherUserClients();
  OtherUserClients(const OtherUserClients&) = delete;
  OtherUserClients& operator=(const OtherUserClients&) = delete;

  // How many the server has ended so far, waiting up to `limit` for all of
  // them to be.
  std::size_t ended_within(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int events_ = -1;
  std::size_t count_ = 0;
  std::size_t ended_ = 0;
};

}  // namespace vemra::probes
