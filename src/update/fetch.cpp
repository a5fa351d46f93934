// The feed's HTTP exchange, on a private io_context per fetch: the updater
// has its own thread and nothing else to do meanwhile.
#include "update/fetch.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "core/utf8_path.hpp"
#include "net/connect.hpp"
#include "net/errors.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"
#include "platform/files.hpp"
#include "update/manifest.hpp"

namespace vemra::update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

// The body arrives in pieces; the sink takes each one and may refuse it.
using Sink = std::function<Status(std::string_view piece)>;

struct Request {
  std::uint64_t range_from = 0;  // 0: the whole body
  std::uint64_t body_limit = 0;  // the most any answer may announce
  std::uint64_t expected = 0;    // the bytes to come, which set the whole fetch's time limit
};

// A 206's Content-Range: "bytes FIRST-LAST/TOTAL", TOTAL "*" when the
// server does not say.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

// How the answer began, for the caller's decision on the body.
struct Head {
  unsigned status = 0;
  std::string reason;
  std::optional<ContentRange> range;           // a well-formed Content-Range
  std::optional<std::uint64_t> content_length;  // as announced
};
// Accepts the answer's head and says how many body bytes the parser takes
// at most, or refuses it.
using HeadCheck = std::function<Result<std::uint64_t>(const Head&)>;

// A decimal number of at most 19 digits (below 2^63) at the start of
// `text`, which is consumed.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (i == 19) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  text.remove_prefix(i);
  return n;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  ContentRange r;
  const auto first = take_number(value);
  if (!first || value.empty() || value.front() != '-') return std::nullopt;
  value.remove_prefix(1);
  const auto last = take_number(value);
  if (!last || *last < *first || value.empty() || value.front() != '/') return std::nullopt;
  value.remove_prefix(1);
  r.first = *first;
  r.last = *last;
  if (value == "*") return r;
  r.total = take_number(value);
  if (!r.total || !value.empty() || *r.total <= r.last) return std::nullopt;
  return r;
}

using Clock = std::chrono::steady_clock;

// The two time limits of a fetch: each step's, and the whole fetch's, which
// cuts the last steps short.
class Limits {
 public:
  Limits(Clock::duration step, Clock::duration whole)
      : step_(step), whole_(whole), whole_ends_(Clock::now() + whole) {}

  // Sets the stream's timer for the next step.
  void arm(beast::tcp_stream& tcp) { tcp.expires_at(next_end()); }
  // The deadlines of the connection's steps (the lookup, connecting, a
  // proxy's tunnel), which together are one step.
  net::Deadlines connecting() {
    net::Deadlines out;
    out.ends = next_end();
    out.named = step_;
    return out;
  }
  Clock::duration step() const { return step_; }

  // What went wrong in the step `doing`.
  std::string error(std::string_view url, const beast::error_code& ec, std::string_view doing) const {
    return fmt::format("{}: {}", url, error(ec, doing));
  }
  std::string error(const beast::error_code& ec, std::string_view doing) const {
    if (ec == beast::error::timeout && whole_armed_) {
      return fmt::format("not finished within {}, the time allowed for the whole transfer, while {}",
                         net::format_limit(whole_), doing);
    }
    if (ec == beast::error::timeout) {
      return fmt::format("no answer within {} while {}", net::format_limit(step_), doing);
    }
    return fmt::format("{} failed: {}", doing, ec.message());
  }

 private:
  Clock::time_point next_end() {
    const Clock::time_point step_ends = Clock::now() + step_;
    whole_armed_ = whole_ends_ <= step_ends;
    return whole_armed_ ? whole_ends_ : step_ends;
  }

  Clock::duration step_;
  Clock::duration whole_;
  Clock::time_point whole_ends_;
  bool whole_armed_ = false;
};

template <typename Stream>
asio::awaitable<Status> exchange(Stream& stream, const net::Url& url, std::string_view text_url,
                                const Request& req, Limits& limits, const HeadCheck& on_head, const Sink& sink) {
  beast::error_code ec;
  auto& tcp = beast::get_lowest_layer(stream);
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.set(http::field::user_agent, "vemra-tally-connector-updater");
  request.set(http::field::connection, "close");
  if (req.range_from > 0) request.set(http::field::range, fmt::format("bytes={}-", req.range_from));
  limits.arm(tcp);
  co_await http::async_write(stream, request, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error{net::kind_of(ec), limits.error(text_url, ec, "sending the request")};

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(req.body_limit);
  limits.arm(tcp);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  if (ec == http::error::body_limit) {
    co_return Error{ErrorKind::Protocol, fmt::format("{}: the body is larger than {} bytes", text_url, req.body_limit)};
  }
  if (ec) co_return Error{net::kind_of(ec), limits.error(text_url, ec, "reading the answer")};
  Head head;
  head.status = parser.get().result_int();
  head.reason = std::string{parser.get().reason()};
  if (auto range = parser.get().find(http::field::content_range); range != parser.get().end()) {
    head.range = parse_content_range(std::string_view{range->value().data(), range->value().size()});
  }
  if (const auto length = parser.content_length()) head.content_length = *length;
  auto limit = on_head(head);
  if (!limit) co_return limit.error();
  parser.body_limit(*limit);

  std::array<char, 64 * 1024> piece{};
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    limits.arm(tcp);
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = piece.size() - parser.get().body().size;
    if (n > 0) {
      received += n;
      if (auto ok = sink(std::string_view{piece.data(), n}); !ok) co_return ok;
    }
    if (ec == http::error::body_limit) {
      co_return Error{ErrorKind::Protocol, fmt::format("{}: the body is larger than {} bytes", text_url,
                                                       head.status == 206 ? req.range_from + *limit : *limit)};
    }
    if (ec) {
      co_return Error{net::kind_of(ec),
                      limits.error(text_url, ec, fmt::format("reading the body (after {} bytes)", received))};
    }
  }
  co_return Unit{};
}

// Connects (directly or through the proxy), secures the connection for
// https and runs the exchange.
asio::awaitable<Status> fetch(std::string url_text, Request req, FetchOptions options, HeadCheck on_head, Sink sink) {
  // The clock starts before the name is looked up and the connection made.
  Limits limits{options.step_limit, whole_fetch_limit(req.expected, options)};
  if (auto ok = check_fetch_url(url_text); !ok) co_return ok;
  auto parsed = net::parse_url(url_text, "http", "https");
  if (!parsed) co_return parsed.error();
  const net::Url url = std::move(parsed).value();
  const bool tls = url.tls;
  auto proxy = net::proxy_for(options.proxy_setting, tls, url.host);
  if (!proxy) co_return proxy.error();

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream plain{ex};
  // A plain fetch builds its stream on a context that is never used.
  std::shared_ptr<asio::ssl::context> tls_context;
  if (tls) {
    auto made = net::make_tls_context();
    if (!made) co_return made.error();
    tls_context = std::move(made).value();
  } else {
    tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  }
  beast::ssl_stream<beast::tcp_stream> secured{ex, *tls_context};
  beast::tcp_stream& tcp = tls ? secured.next_layer() : plain;
  // Named rather than temporaries inside the co_await: GCC 12 destroys
  // such temporaries twice.
  const net::DirectFailure direct_failed = [&limits](const beast::error_code& ec) {
    if (ec == beast::error::timeout) return Error{ErrorKind::TimedOut, limits.error(ec, "connecting")};
    return net::error_of(ec);
  };
  const net::Deadlines connecting = limits.connecting();
  if (auto connected = co_await net::connect_transport(tcp, url, proxy.value(), connecting, direct_failed);
      !connected) {
    co_return Error{connected.error().kind(), fmt::format("{}: {}", url_text, connected.error().message())};
  }
  if (!tls) co_return co_await exchange(plain, url, url_text, req, limits, on_head, sink);

  if (auto e = net::prepare_tls(secured.native_handle(), url.host)) {
    co_return Error{fmt::format("{}: {}", url_text, e.message())};
  }
  beast::error_code ec;
  limits.arm(tcp);
  co_await secured.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error{net::kind_of(ec), limits.error(url_text, ec, "the TLS handshake")};
  Status out = co_await exchange(secured, url, url_text, req, limits, on_head, sink);
  // The server's close_notify is not waited for: the body is complete or
  // the fetch failed already.
  co_return out;
}

Status run_fetch(std::string_view url, const Request& req, const FetchOptions& options, HeadCheck on_head, Sink sink) {
  asio::io_context ctx{1};
  std::optional<Status> out;
  // Named, not temporaries inside the co_await: GCC 12 may destroy those twice.
  std::string url_text{url};
  auto run = [&]() -> asio::awaitable<void> { out = co_await fetch(url_text, req, options, on_head, sink); };
  asio::co_spawn(ctx, run(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out = Error{fmt::format("{}: {}", url, ex.what())};
    }
  });
  ctx.run();
  return out ? *out : Status{Error{fmt::format("{}: the fetch did not finish", url)}};
}

Status refuse_status(std::string_view url, const Head& head) {
  return Error{ErrorKind::Refused, fmt::format("{}: server answered {} {}", url, head.status, head.reason)};
}

}  // namespace

Clock::duration whole_fetch_limit(std::uint64_t bytes, const FetchOptions& options) {
  const std::uint64_t rate = std::max<std::uint64_t>(options.slowest_rate, 1);
  return options.whole_floor + std::chrono::seconds{(bytes + rate - 1) / rate};
}

Result<std::string> fetch_text(std::string_view url, std::uint64_t limit, const FetchOptions& options) {
  std::string body;
  Request req;
  req.body_limit = limit;
  req.expected = limit;
  const Status s = run_fetch(
      url, req, options,
      [&](const Head& head) -> Result<std::uint64_t> {
        if (head.status != 200) return refuse_status(url, head).error();
        return limit;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return Status{Unit{}};
      });
  if (!s) return s.error();
  return body;
}

Status download_to(std::string_view url, const std::filesystem::path& part, std::uint64_t size,
                   const FetchOptions& options) {
  std::error_code ec;
  std::uint64_t have = std::filesystem::is_regular_file(part, ec) ? std::filesystem::file_size(part, ec) : 0;
  if (ec) have = 0;
  if (have > size) {
    (void)platform::remove_file(part);
    have = 0;
  }
  if (have == size) return Unit{};

  Request req;
  req.range_from = have;
  req.body_limit = size;
  req.expected = size - have;
  std::optional<platform::AppendFile> file;
  bool write_failed = false;
  bool too_long = false;
  std::uint64_t written = 0;  // of this answer's body
  const Status s = run_fetch(
      url, req, options,
      [&](const Head& head) -> Result<std::uint64_t> {
        if (head.status == 206 && have > 0) {
          // Exactly the rest, as asked for, or nothing is kept: bytes at
          // another place, or more than the package's size, cannot be
          // trusted to line up with those on disk.
          const auto& r = head.range;
          const bool as_asked = r && r->first == have && r->last == size - 1 && (!r->total || *r->total == size) &&
                                (!head.content_length || *head.content_length == size - have);
          if (!as_asked) {
            (void)platform::remove_file(part);
            return Error{ErrorKind::Protocol,
                         fmt::format("{}: server answered 206 {} with other bytes than the {}-{} of {} asked for; "
                                     "the download starts again at the next check",
                                     url, head.reason, have, size - 1, size)};
          }
        } else if (head.status == 200) {
          // The whole body: whatever was kept is replaced.
          (void)platform::remove_file(part);
          have = 0;
        } else if (head.status == 206 || head.status == 416) {
          // A range from a request for the whole body, or none at all from
          // what is kept: start again next time.
          (void)platform::remove_file(part);
          return refuse_status(url, head).error();
        } else {
          return refuse_status(url, head).error();
        }
        auto opened = platform::AppendFile::open_private(part);
        if (!opened) {
          return Error{ErrorKind::Io, fmt::format("cannot open {}: {}", utf8_of(part), opened.error().message())};
        }
        file.emplace(std::move(opened).value());
        // The sink below holds the body to the bytes missing, whatever its
        // framing (a length, chunks, or until the connection closes).
        return std::numeric_limits<std::uint64_t>::max();
      },
      [&](std::string_view piece) -> Status {
        // Whatever the head announced, the file never grows past the size
        // the manifest gives.
        if (piece.size() > size - have - written) {
          too_long = true;
          return Error{ErrorKind::Protocol, fmt::format("{}: the body is longer than the {} bytes asked for; the "
                                                        "download starts again at the next check",
                                                        url, size - have)};
        }
        written += piece.size();
        if (!file->write_all(piece)) {
          write_failed = true;
          return Error{ErrorKind::Io, fmt::format("writing {} failed (is the disk full?)", utf8_of(part))};
        }
        return Unit{};
      });
  file.reset();
  if (write_failed || too_long) (void)platform::remove_file(part);
  std::uint64_t now_have = std::filesystem::file_size(part, ec);
  if (ec) now_have = 0;
  if (!s && now_have > 0) {
    return Error{s.error().kind(), fmt::format("{}; the {} of {} bytes received so far are kept, and the next check "
                                               "asks for the rest",
                                               s.error().message(), now_have, size)};
  }
  if (!s) return s;
  if (now_have != size) {
    return Error{ErrorKind::Protocol, fmt::format("{}: the body ended after {} of {} bytes", url, now_have, size)};
  }
  return Unit{};
}

}  // namespace vemra::update
