// Linux: TCP_USER_TIMEOUT, in milliseconds; a listening port that a restart
// can bind again at once.
#include "platform/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace vemra::platform {

bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const unsigned int value = static_cast<unsigned int>(
      std::clamp<long long>(ms, 1, std::numeric_limits<int>::max()));
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0;
}

boost::system::error_code claim_listening_port(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  return ec;
}

}  // namespace vemra::platform
