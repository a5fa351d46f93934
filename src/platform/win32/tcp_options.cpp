// Windows: TCP_MAXRT, the longest retransmission time, in seconds; exclusive
// use of a listening port.
#include "platform/tcp_options.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

// mingw-w64's headers lack it; the value is the one Windows documents.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace vemra::platform {

bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  const DWORD value = static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

boost::system::error_code claim_listening_port(boost::asio::ip::tcp::acceptor& acceptor) {
  const BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return {::WSAGetLastError(), boost::system::system_category()};
  }
  return {};
}

}  // namespace vemra::platform
