/*
 * Opens the socket under an exchange step by step and gives up at the first failure.
 * connect_transport drives the order: lookup, connect and, with a proxy, tunnel. The addresses
 * found feed the connect, and the connected stream feeds the tunnel request. A timer inside
 * resolve bounds the lookup, while the stream's timer, set anew for each later step, bounds the
 * rest. One StepEnd carries a step's outcome to the observer and is emptied before the next step.
 */
#include "net/connect.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/errors.hpp"

namespace vemra::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

Clock::time_point Deadlines::step_end() const {
  if (!each_step) return ends;
  // With `ends` 10 s away and a step limit of 4 s, a step starting now gets 4 s; one starting with
  // 3 s left gets only those 3 s.
  return std::min(ends, Clock::now() + *each_step);
}

namespace {

// The deadline may strike at any step with the proxy; it is named as such.
Error proxy_failed(const ProxyServer& proxy, const beast::error_code& e, std::string_view doing,
                   Clock::duration limit) {
  // Only Beast's timeout, the one our own deadlines raise, is worded with the limit. The system's
  // timed_out takes the second text, though kind_of calls it TimedOut as well.
  if (e == beast::error::timeout) {
    return Error{ErrorKind::TimedOut,
                 fmt::format("no answer from proxy {} within {}", proxy.display(), format_limit(limit))};
  }
  return Error{kind_of(e), fmt::format("proxy {}: {}: {}", proxy.display(), doing, e.message())};
}

}  // namespace

asio::awaitable<Resolved> resolve(asio::any_io_executor ex, const std::string& host, const std::string& port,
                                  Clock::time_point deadline) {
  // The timer's handler may run after this coroutine has ended: it shares
  // the resolver and the verdict rather than pointing into the frame.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit{ex};
  if (deadline != Clock::time_point::max()) {
    limit.expires_at(deadline);
    limit.async_wait([resolver, timed_out](const beast::error_code& e) {
      // A cancelled wait ends with an error and must not set the verdict.
      if (e) return;
      *timed_out = true;
      resolver->cancel();
    });
  }
  Resolved out;
  out.results = co_await resolver->async_resolve(host, port, asio::redirect_error(use_awaitable, out.ec));
  limit.cancel();
  // A lookup cut off by the timer would otherwise report operation_aborted, which kind_of does not
  // count as a timeout. The verdict also wins over a lookup that finished just as the timer fired.
  if (*timed_out) out.ec = beast::error::timeout;
  co_return out;
}

asio::awaitable<Result<std::string>> open_tunnel(beast::tcp_stream& stream, const Url& url, const ProxyServer& proxy,
                                                 Clock::duration limit) {
  beast::error_code ec;
  const std::string request = connect_request(url.host, url.port, proxy.credentials);
  co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy_failed(proxy, ec, "sending the tunnel request failed", limit);
  // One byte at a time: whatever follows the answer's header already belongs
  // to the tunnel, and the TLS and WebSocket layers read from the socket,
  // not from a buffer of ours.
  std::string received;
  char byte = 0;
  // Any verdict but NeedMore ends the reading; tunnel_answer then decides whether the tunnel is
  // open.
  while (scan_proxy_answer(received) == AnswerScan::NeedMore) {
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      co_return ec == beast::error::timeout ? proxy_failed(proxy, ec, "", limit)
                                            : Error{kind_of(ec), tunnel_broken(proxy, ec, received)};
    }
    received.push_back(byte);
  }
  if (auto answer = tunnel_answer(proxy, received); !answer) co_return answer.error();
  // From "HTTP/1.1 200 OK\r\n..." the cut at '\n' leaves a trailing '\r', which the trim removes.
  co_return std::string{trim_ascii_whitespace(received.substr(0, received.find('\n')))};
}

asio::awaitable<Status> connect_transport(beast::tcp_stream& stream, const Url& url,
                                          const std::optional<ProxyServer>& proxy, const Deadlines& limits,
                                          const DirectFailure& direct_failed, OpeningObserver* observer) {
  StepEnd end;
  // `end.error` points at this call's own `e`, so it is valid only while step_ended runs.
  auto failed = [&](std::string_view step, const beast::error_code& ec, Error e) {
    end.ec = ec;
    end.error = &e;
    step_ended(observer, step, end);
    return e;
  };

  step_started(observer, STEP_RESOLVE);
  // Named rather than temporaries inside the co_await: GCC 12 destroys
  // such temporaries twice.
  const asio::any_io_executor ex = stream.get_executor();
  const Clock::time_point lookup_ends = limits.step_end();
  const Resolved found =
      co_await resolve(ex, proxy ? proxy->host : url.host, proxy ? proxy->port : url.port, lookup_ends);
  if (found.ec) {
    // Through a proxy every lookup failure names the proxy. On a direct connection only a timeout
    // goes to the caller's wording; other errors keep the system's text.
    Error e = proxy ? proxy_failed(*proxy, found.ec, "cannot resolve its name", limits.named)
              : found.ec == beast::error::timeout ? direct_failed(found.ec)
                                                  : error_of(found.ec);
    co_return failed(STEP_RESOLVE, found.ec, std::move(e));
  }
  if (found.results.empty()) {
    co_return failed(STEP_RESOLVE, {},
                     proxy ? Error{ErrorKind::Io, fmt::format("proxy {}: could not resolve to any address",
                                                              proxy->display())}
                           : Error{ErrorKind::Io, "could not resolve to any address"});
  }
  for (const auto& e : found.results) end.addresses.push_back(e.endpoint().address().to_string());
  step_ended(observer, STEP_RESOLVE, end);
  end = {};

  step_started(observer, STEP_CONNECT);
  beast::error_code ec;
  limits.arm(stream);
  // The addresses are tried in turn under the one deadline, and `reached` is the one that
  // accepted.
  const tcp::endpoint reached = co_await stream.async_connect(found.results, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    co_return failed(STEP_CONNECT, ec,
                     proxy ? proxy_failed(*proxy, ec, "cannot connect", limits.named) : direct_failed(ec));
  }
  // Small messages (a heartbeat, a request) should leave at once rather
  // than wait for the previous one's acknowledgement.
  stream.socket().set_option(tcp::no_delay(true), ec);
  end.reached = fmt::format("{}:{}", reached.address().to_string(), reached.port());
  step_ended(observer, STEP_CONNECT, end);
  end = {};
  // The stream keeps the deadline of its last step, so whoever uses it next must set a new one.
  if (!proxy) co_return Unit{};

  step_started(observer, STEP_TUNNEL);
  // Set once for the whole exchange with the proxy, so an answer trickling in byte by byte cannot
  // stretch the step.
  limits.arm(stream);
  auto tunnel = co_await open_tunnel(stream, url, *proxy, limits.named);
  if (!tunnel) co_return failed(STEP_TUNNEL, {}, tunnel.error());
  end.answer = tunnel.value();
  step_ended(observer, STEP_TUNNEL, end);
  co_return Unit{};
}

}  // namespace vemra::net
