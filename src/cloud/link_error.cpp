#include "cloud/link_error.hpp"

#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

namespace vemra::cloud {

Error opening_error(const boost::system::error_code& ec, std::chrono::steady_clock::duration time_limit) {
  if (ec == boost::beast::error::timeout) {
    return Error{ErrorKind::TimedOut, "no authenticated session within " + format_limit(time_limit) +
                                          " (connect, TLS and WebSocket handshakes, authentication)"};
  }
  return link_error(ec);
}

Error message_too_big(std::uint64_t limit) {
  return Error{ErrorKind::Protocol,
               fmt::format("a message from the cloud service is larger than the read limit of {} bytes", limit)};
}

}  // namespace vemra::cloud
