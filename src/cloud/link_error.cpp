/*
 * Turns Asio, Beast and TLS error codes into an Error made of a kind and a text. Single codes are
 * matched before whole categories, and the code's own message is kept unless a time limit or a
 * read limit calls for a fuller text. No state is kept between calls.
 */
#include "cloud/link_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

namespace vemra::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool is_end_of_stream(const boost::system::error_code& ec) {
  // A TLS peer that closes the socket without close_notify ends the stream
  // the same way a plain peer does with EOF.
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated;
}

ErrorKind kind_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == net::error::timed_out) return ErrorKind::TimedOut;
  // These codes must be tested before the categories below: a WebSocket close, an HTTP end of
  // stream and a truncated TLS stream belong to those categories and would otherwise come out as
  // Protocol.
  if (is_end_of_stream(ec) || ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
      ec == net::error::connection_reset ||
      ec == net::error::connection_aborted || ec == net::error::broken_pipe) {
    return ErrorKind::ClosedByPeer;
  }
  if (ec == net::error::connection_refused) return ErrorKind::Refused;
  const auto& category = ec.category();
  // One sample code from each library gives its category, so any other code of that category
  // matches too.
  if (category == websocket::make_error_code(websocket::error::closed).category() ||
      category == beast::http::make_error_code(beast::http::error::end_of_stream).category() ||
      category == net::error::get_ssl_category() || category == net::ssl::error::get_stream_category()) {
    return ErrorKind::Protocol;
  }
  if (ec == net::error::operation_aborted) return ErrorKind::Other;
  return ErrorKind::Io;
}

Error link_error(const boost::system::error_code& ec) { return Error{kind_of(ec), ec.message()}; }

Error opening_error(const boost::system::error_code& ec, std::chrono::steady_clock::duration time_limit) {
  // Only Beast's own stream timeout gets this text; the system's timed_out keeps its own message,
  // though its kind is TimedOut as well.
  if (ec == beast::error::timeout) {
    return Error{ErrorKind::TimedOut, "no authenticated session within " + format_limit(time_limit) +
                                          " (connect, TLS and WebSocket handshakes, authentication)"};
  }
  return link_error(ec);
}

std::string format_limit(std::chrono::steady_clock::duration d) {
  // The cast drops fractions of a millisecond; 2000 ms gives "2 s", 1500 ms gives "1500 ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Error message_too_big(std::uint64_t limit) {
  return Error{ErrorKind::Protocol,
               fmt::format("a message from the cloud service is larger than the read limit of {} bytes", limit)};
}

}  // namespace vemra::cloud
