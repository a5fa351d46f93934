// The TCP connection under an outgoing exchange, direct or through a proxy's
// tunnel, each step within a deadline: the name lookup, the connection and
// the proxy's CONNECT.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/result.hpp"
#include "net/observer.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace vemra::net {

using Clock = std::chrono::steady_clock;

// When the steps of an opening must end: all of them by `ends`, and, with
// `each_step`, each within that time of its start. Error texts name `named`.
struct Deadlines {
  Clock::time_point ends = Clock::time_point::max();
  std::optional<Clock::duration> each_step;
  Clock::duration named{};
  // The deadline of a step starting now.
  Clock::time_point step_end() const;
  // Sets the stream's timer for a step starting now.
  void arm(boost::beast::tcp_stream& stream) const { stream.expires_at(step_end()); }
};

// The lookup of host:port, cut off at `deadline` with beast's timeout error
// (the stream's timer does not cover a lookup).
struct Resolved {
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver::results_type results;
};
boost::asio::awaitable<Resolved> resolve(boost::asio::any_io_executor ex, const std::string& host,
                                         const std::string& port, Clock::time_point deadline);

// The error of a direct connection's failed connect, or of its lookup that
// ran out of time: the caller's words, as the limit it names is its own.
using DirectFailure = std::function<Error(const boost::system::error_code& ec)>;

// Opens the TCP connection to url's host and port: to the host itself, or to
// the proxy and through the tunnel it opens with CONNECT, arming the
// stream's timer at each step. The steps are announced to `observer`.
boost::asio::awaitable<Status> connect_transport(boost::beast::tcp_stream& stream, const Url& url,
                                                 const std::optional<ProxyServer>& proxy, const Deadlines& limits,
                                                 const DirectFailure& direct_failed,
                                                 OpeningObserver* observer = nullptr);

// Asks the proxy that `stream` is connected to for a tunnel to url's host
// and port (CONNECT) and reads its answer, and not a byte more. The proxy's
// status line ("HTTP/1.1 200 Connection established") when it opened the
// tunnel; otherwise the error naming the proxy and its answer. A timeout is
// named as `limit`.
boost::asio::awaitable<Result<std::string>> open_tunnel(boost::beast::tcp_stream& stream, const Url& url,
                                                        const ProxyServer& proxy, Clock::duration limit);

}  // namespace vemra::net
