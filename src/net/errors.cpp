/*
 * Turns the error codes of sockets, TLS, HTTP and WebSocket into an ErrorKind and a text. kind_of
 * tests single codes before whole categories, and what matches neither counts as Io.
 */
#include "net/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace vemra::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool is_end_of_stream(const boost::system::error_code& ec) {
  // A TLS peer that closes the socket without close_notify ends the stream
  // the same way a plain peer does with EOF.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

ErrorKind kind_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ErrorKind::TimedOut;
  // Must come before the category test: closed, end_of_stream and stream_truncated belong to
  // categories that would make them Protocol.
  if (is_end_of_stream(ec) || ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
      ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe) {
    return ErrorKind::ClosedByPeer;
  }
  if (ec == asio::error::connection_refused) return ErrorKind::Refused;
  const auto& category = ec.category();
  // The WebSocket and HTTP categories are taken from a sample code of each.
  if (category == websocket::make_error_code(websocket::error::closed).category() ||
      category == beast::http::make_error_code(beast::http::error::end_of_stream).category() ||
      category == asio::error::get_ssl_category() || category == asio::ssl::error::get_stream_category()) {
    return ErrorKind::Protocol;
  }
  // An operation cancelled on this side is not a network failure, so it stays apart from Io.
  if (ec == asio::error::operation_aborted) return ErrorKind::Other;
  return ErrorKind::Io;
}

Error error_of(const boost::system::error_code& ec) { return Error{kind_of(ec), ec.message()}; }

std::string format_limit(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 2000 ms gives "2 s" and 1500 ms gives "1500 ms"; fractions of a millisecond are dropped.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace vemra::net
