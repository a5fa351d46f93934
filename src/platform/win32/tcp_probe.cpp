// Windows: the connect probe with a non-blocking Winsock socket and select.
#include "platform/tcp_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

// Winsock counts its users; this one is never released, like the process's
// other users of the library.
bool winsock_ready() {
  // Initialised once, even with several threads calling; a failure is remembered too, so later
  // probes fail without another try.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Closes the probe's socket on each return path of try_connect; copying is deleted because two
// owners would close the same handle twice.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

bool try_connect(const ADDRINFOW& ai, std::chrono::milliseconds limit) {
  const Socket s{::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
  if (s.get() == INVALID_SOCKET) return false;
  // Non-blocking, so that connect returns at once and select bounds the wait.
  u_long non_blocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) return false;
  if (::connect(s.get(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return true;
  // WSAEWOULDBLOCK means the connect is under way; other errors are final.
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // A refused connection shows in the exception set; Windows retries a
  // refused loopback connect for about a second before it says so, which
  // the limit cuts short.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  // A negative limit becomes 0, which makes select poll once. 1500 ms splits into 1 s and 500000
  // µs.
  const long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0));
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  // Zero is a timeout and a negative result an error; Winsock ignores the first argument.
  if (::select(0, nullptr, &writable, &failed, &timeout) <= 0) return false;
  if (FD_ISSET(s.get(), &failed)) return false;
  int err = 0;
  int len = sizeof err;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
}

}  // namespace

// Tries the resolved addresses in order until one connects. The limit applies to each address and
// not to name resolution: two silent addresses at 500 ms take about a second.
bool accepts_connections(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  if (!winsock_ready()) return false;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* res = nullptr;
  if (::GetAddrInfoW(win32::widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &res) != 0) return false;
  // Frees the list on every return; `ai` points into it during the loop.
  const std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> guard{res, &::FreeAddrInfoW};
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (try_connect(*ai, limit)) return true;
  }
  return false;
}

// Both overloads make no attempt here and return a default QuickConnect.
QuickConnect quick_connect(const boost::asio::ip::tcp::endpoint&) { return {}; }

QuickConnect quick_connect(boost::asio::ip::tcp::socket&, const boost::asio::ip::tcp::endpoint&) { return {}; }

boost::system::error_code connect_error(boost::asio::ip::tcp::socket& socket) {
  int err = 0;
  int len = sizeof err;
  // When the query itself fails, its own error is reported instead. An `err` of 0 gives an error
  // code that tests false.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = ::WSAGetLastError();
  }
  return {err, boost::system::system_category()};
}

void close_handle(boost::asio::detail::socket_type handle) { ::closesocket(handle); }

}  // namespace vemra::platform
