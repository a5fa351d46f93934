// The asynchronous exchange with Tally: Asio sockets for the probe and the
// request, one deadline for the limits, Beast's parser for the answer.
#include "tally/tally_exchange.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text.hpp"
#include "net/deadline.hpp"
#include "platform/socket_owner.hpp"
#include "platform/tcp_probe.hpp"
#include "tally/answer_body.hpp"
#include "tally/sanitize.hpp"
#include "tally/tally_errors.hpp"

namespace vemra::tally {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_REDIRECTS = 5;
// Room for what one read of the socket brings.
constexpr std::size_t READ_ROOM = 64 * 1024;
// The most an answer's status line and header fields may take.
constexpr std::uint32_t HEAD_LIMIT = 1024 * 1024;

// Where a request goes.
struct Target {
  std::string host;  // as written in the URL, IPv6 addresses in brackets
  std::uint16_t port = 80;
  std::string path;  // path and query
};

std::string host_header(const Target& t) {
  return t.port == 80 ? t.host : t.host + ":" + std::to_string(t.port);
}

// The next request's target from a Location value, relative to `base`; only
// http is followed.
std::optional<Target> follow(const Target& base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  std::string_view rest;
  if (location.size() >= 7 && ascii_iequals(location.substr(0, 7), "http://")) {
    rest = location.substr(7);
  } else if (location.starts_with("//")) {
    rest = location.substr(2);
  } else if (location.find("://") != std::string_view::npos &&
             location.find("://") < location.find_first_of("/?")) {
    return std::nullopt;  // another scheme
  } else {
    Target next = base;
    if (location.starts_with('/')) {
      next.path = location;
    } else {
      // Relative to the current path's folder.
      const std::string_view path = std::string_view{base.path}.substr(0, base.path.find('?'));
      next.path = std::string{path.substr(0, path.rfind('/') + 1)} + std::string{location};
    }
    if (next.path.empty()) next.path = "/";
    return next;
  }
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  Target next;
  next.path = end == std::string_view::npos ? "/" : std::string{rest.substr(end)};
  if (next.path.front() == '?') next.path.insert(0, "/");
  // host, host:port, [v6] or [v6]:port
  const auto close = authority.find(']');
  const auto colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  next.host = std::string{authority.substr(0, colon)};
  if (next.host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    next.port = static_cast<std::uint16_t>(value);
  }
  return next;
}

using Addresses = std::vector<net::ip::address>;

// localhost's addresses from the system resolver, in its order; empty when
// the name does not resolve.
Addresses resolve_localhost(const net::any_io_executor& executor) {
  tcp::resolver resolver{executor};
  beast::error_code ec;
  const auto results = resolver.resolve("localhost", "0", tcp::resolver::flags{}, ec);
  Addresses addresses;
  if (!ec) {
    for (const auto& r : results) addresses.push_back(r.endpoint().address());
  }
  return addresses;
}

// The last lookup of this thread, while it is recent.
Addresses recent_localhost_addresses(const net::any_io_executor& executor) {
  constexpr auto k_keep = std::chrono::seconds{1};
  thread_local Addresses addresses;
  thread_local Clock::time_point looked_up;
  const auto now = Clock::now();
  if (looked_up == Clock::time_point{} || now - looked_up >= k_keep) {
    addresses = resolve_localhost(executor);
    looked_up = now;
  }
  return addresses;
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const net::any_io_executor& executor, std::string xml, std::uint16_t port, const TallyLimits& limits,
           detail::ExchangeDone done, const LocalTally& local)
      : executor_(executor),
        probe_(executor),
        socket_(executor),
        limit_(executor, [this] { on_limit(); }),
        xml_(std::move(xml)),
        port_(port),
        limits_(limits),
        done_(std::move(done)),
        owner_(local.owner ? local.owner : platform::listener_owner),
        refusals_(local.refusals ? *local.refusals : process_listener_refusals()),
        on_raw_answer_(local.on_raw_answer),
        target_{"localhost", port, "/"} {}

  void start(bool recent_localhost, const LocalTally& local) {
    // The system resolver: localhost comes from the hosts file, so this does
    // not wait on the network.
    if (local.addresses) {
      local_ = local.addresses();
    } else {
      local_ = recent_localhost ? recent_localhost_addresses(executor_) : resolve_localhost(executor_);
    }
    starting_ = true;
    probe(0);
    starting_ = false;
  }

  // The caller gave up: everything is closed and no step starts after this.
  // The completion is told so with operation_aborted, from the loop: cancel
  // runs inside the emitting of a cancellation signal, which the completion
  // must not run within.
  void cancel() {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    finish(TallyError::http("cancelled"));
    net::post(executor_, [done = std::move(done)]() mutable {
      done(beast::error_code{net::error::operation_aborted}, TallyError::http("cancelled"));
    });
  }

 private:
  // limit_ watches whichever limit applies now: a probe attempt's, a
  // connect attempt's or the exchange's deadline. At the limit the sockets
  // close, which ends the pending step with limit_.expired() true.
  void on_limit() {
    if (!done_) return;
    beast::error_code ignored;
    probe_.close(ignored);
    socket_.close(ignored);
  }

  // Step 1: a plain connect to each address in turn; the first that accepts
  // is closed at once and is the one the request goes to. An address where
  // another user or session listens is passed over before anything is sent
  // to it, not even a connection.
  void probe(std::size_t i) {
    if (!done_) return;  // cancelled
    if (i == local_.size()) {
      refusals_.probe_ended(port_, refused_);
      return finish(TallyError::not_reachable(
          port_, refused_ ? std::optional<platform::ListenerOwner>{refused_->owner} : std::nullopt));
    }
    const tcp::endpoint endpoint{local_[i], port_};
    switch (const auto owner = owner_(endpoint)) {
      case platform::ListenerOwner::other_user:
      case platform::ListenerOwner::other_session:
        if (!refused_) refused_ = ListenerRefusals::Refusal{local_[i], owner};
        return probe(i + 1);
      case platform::ListenerOwner::unknown:
        // As before owners were asked: whatever accepts is taken for Tally.
        refusals_.owner_unknown(port_, local_[i]);
        break;
      case platform::ListenerOwner::ours:
      case platform::ListenerOwner::none:
        break;
    }
    const auto quick = platform::quick_connect(endpoint);
    switch (quick.state) {
      case platform::QuickConnect::State::connected:
        platform::close_handle(quick.handle);
        return probe_accepted(i);
      case platform::QuickConnect::State::failed:
        return probe(i + 1);
      case platform::QuickConnect::State::pending: {
        limit_.in(limits_.probe_connect);
        beast::error_code ec;
        probe_.assign(endpoint.protocol(), quick.handle, ec);
        if (ec) {
          platform::close_handle(quick.handle);
          return probe(i + 1);
        }
        probe_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), i](beast::error_code ec) {
          if (!ec) ec = platform::connect_error(self->probe_);
          self->probe_ended(i, ec);
        });
        return;
      }
      case platform::QuickConnect::State::not_started:
        break;
    }
    limit_.in(limits_.probe_connect);
    probe_.async_connect(endpoint,
                         [self = shared_from_this(), i](beast::error_code ec) { self->probe_ended(i, ec); });
  }

  // The end of a probe the loop waited on: its socket is closed either way.
  void probe_ended(std::size_t i, beast::error_code ec) {
    beast::error_code ignored;
    probe_.close(ignored);
    if (ec) return probe(i + 1);
    probe_accepted(i);
  }

  void probe_accepted(std::size_t i) {
    refusals_.probe_ended(port_, refused_);
    checked_ = local_[i];
    deadline_ = Clock::now() + limits_.exchange;
    connect();
  }

  // A connection of its own for each request, within the connect limit and
  // the deadline. Requests to localhost go to the address whose listener the
  // probe checked, never to another of its addresses, where someone else may
  // listen.
  void connect() {
    if (!done_) return;  // cancelled
    const tcp::endpoint endpoint{checked_, target_.port};
    // The attempt's limit, which also keeps a failure below from being
    // taken for the last attempt's timeout.
    limit_.at(std::min(deadline_, Clock::now() + limits_.connect));
    beast::error_code ignored;
    socket_.close(ignored);
    beast::error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (ec) return connect_ended(ec);
    const auto quick = platform::quick_connect(socket_, endpoint);
    switch (quick.state) {
      case platform::QuickConnect::State::connected:
        return send();
      case platform::QuickConnect::State::failed:
        return connect_ended(quick.error);
      case platform::QuickConnect::State::pending:
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (!ec) ec = platform::connect_error(self->socket_);
          self->connect_ended(ec);
        });
        return;
      case platform::QuickConnect::State::not_started:
        break;
    }
    socket_.async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) { self->connect_ended(ec); });
  }

  // The end of the connect attempt: on to the request, or the failure.
  void connect_ended(beast::error_code ec) {
    if (!ec) return send();
    if (Clock::now() >= deadline_) return timed_out();
    if (limit_.expired()) ec = beast::error::timeout;
    finish(TallyError::http(failure_text(Failure::CouldNotConnect, {host_header(target_), ec.message()})));
  }

  void send() {
    limit_.at(deadline_);
    head_ = post_ ? "POST " : "GET ";
    head_ += target_.path;
    head_ += " HTTP/1.1\r\nHost: ";
    head_ += host_header(target_);
    head_ += "\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n";
    if (post_) {
      head_ += "Content-Type: text/xml\r\nContent-Length: ";
      head_ += std::to_string(xml_.size());
      head_ += "\r\n";
    }
    head_ += "\r\n";
    const std::array<net::const_buffer, 2> request{net::buffer(head_),
                                                   post_ ? net::buffer(xml_) : net::const_buffer{}};
    // A small request fits a fresh connection's send buffer: written here, it
    // needs no trip round the loop. This is tried where the connect left the
    // socket non-blocking; elsewhere, and for what does not fit, Asio writes.
    std::size_t written = 0;
    if (socket_.non_blocking()) {
      beast::error_code ec;
      written = socket_.write_some(request, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
      if (ec) return failed(ec, Failure::SendFailed);
      if (written == net::buffer_size(request)) return sent();
    }
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest{request};
    rest.consume(written);
    net::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failed(ec, Failure::SendFailed);
      self->sent();
    });
  }

  void sent() {
    buffer_.consume(buffer_.size());
    // Beast reads only as much as the buffer has room for, at least 512
    // bytes: room made up front lets one read take a whole small answer.
    buffer_.reserve(READ_ROOM);
    read_head();
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(HEAD_LIMIT);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::end_of_stream && !self->limit_.expired()) {
        return self->finish(TallyError::http(failure_text(Failure::EmptyReply)));
      }
      if (ec) return self->failed(ec, Failure::ReceiveFailed);
      self->on_head();
    });
  }

  void on_head() {
    const auto& res = parser_->get();
    const unsigned status = res.result_int();
    // An interim answer ("100 Continue"): the real one follows.
    if (status >= 100 && status < 200 && status != 101) return read_head();
    // The body of an error answer is not read.
    if (status >= 400) {
      show_raw({});
      return finish(TallyError::http_status("http://localhost:" + std::to_string(port_) + "/", status));
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (const auto location = res[http::field::location]; !location.empty()) {
        return redirect(status, {location.data(), location.size()});
      }
    }
    const auto coding = res[http::field::content_encoding];
    const std::string_view encoding = trim_spaces_and_tabs({coding.data(), coding.size()});
    if (ascii_iequals(encoding, "gzip") || ascii_iequals(encoding, "x-gzip")) {
      coding_ = Coding::Gzip;
    } else if (ascii_iequals(encoding, "deflate")) {
      coding_ = Coding::Deflate;
    } else if (!encoding.empty() && !ascii_iequals(encoding, "identity")) {
      return finish(TallyError::http(failure_text(Failure::UnknownEncoding, {encoding})));
    }
    // The announced length only shapes the storage's growth: nothing is
    // reserved for bytes that have not come.
    const auto length = parser_->content_length();
    body_ = AnswerBuffer{length ? std::optional<std::uint64_t>{*length} : std::nullopt};
    read_body();
  }

  // 301, 302 and 303 turn the POST into a GET without a body, as browsers do;
  // 307 and 308 repeat it. Each request after a redirection has a new
  // connection to where the first request went (the probe is not repeated,
  // nothing is looked up again): a redirection is followed only when it
  // stays on the address and port that answered. Anywhere else another
  // program could be listening, and the XML must not go there.
  void redirect(unsigned status, std::string_view location) {
    if (redirects_ == MAX_REDIRECTS) {
      return finish(TallyError::http(failure_text(Failure::TooManyRedirects, {std::to_string(MAX_REDIRECTS)})));
    }
    ++redirects_;
    auto next = follow(target_, location);
    if (!next) return finish(TallyError::http(failure_text(Failure::UnsupportedRedirect, {repair_utf8(location)})));
    if (!on_checked_address(*next)) {
      return finish(TallyError::http(
          failure_text(Failure::RedirectRefused, {repair_utf8(location), std::to_string(port_)})));
    }
    if (status == 301 || status == 302 || status == 303) post_ = false;
    beast::error_code ignored;
    socket_.close(ignored);
    target_ = std::move(*next);
    connect();
  }

  // Whether a redirection's target is the address and port the answer came
  // from: localhost by name, or that address itself.
  bool on_checked_address(const Target& next) const {
    if (next.port != port_) return false;
    if (ascii_iequals(next.host, "localhost")) return true;
    std::string_view host = next.host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    const auto address = net::ip::make_address(std::string{host}, ec);
    if (ec) return false;
    const auto peer = socket_.remote_endpoint(ec);
    return !ec && address == peer.address();
  }

  // Room in the answer's storage for the parser to put body bytes into;
  // false when there is no memory for it, and the exchange has then ended.
  bool make_room(std::size_t& room) {
    try {
      const std::span<char> space = body_.room();
      auto& b = parser_->get().body();
      b.data = space.data();
      b.size = space.size();
      room = space.size();
      return true;
    } catch (const std::bad_alloc&) {
      const std::uint64_t received = body_.size();
      body_ = AnswerBuffer{};
      finish(TallyError::http(failure_text(
          Failure::OutOfMemory, {"the answer did not fit after " + std::to_string(received) + " bytes"})));
      return false;
    }
  }

  // The body goes straight into the answer's storage.
  void read_body() {
    std::size_t room = 0;
    // What came with the head is parsed here, so that only what is still to
    // arrive takes a trip round the loop.
    while (buffer_.size() > 0 && !parser_->is_done()) {
      if (!make_room(room)) return;
      beast::error_code ec;
      const std::size_t taken = parser_->put(buffer_.data(), ec);
      buffer_.consume(taken);
      body_.commit(room - parser_->get().body().size);
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        return failed(ec, Failure::ReceiveFailed);
      }
      if (taken == 0 || ec == http::error::need_more) break;
    }
    if (parser_->is_done()) return complete();
    if (!make_room(room)) return;
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this(), room](beast::error_code ec, std::size_t) {
      self->body_.commit(room - self->parser_->get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::partial_message && !self->limit_.expired()) {
        return self->finish(TallyError::http(failure_text(Failure::PartialAnswer, {ec.message()})));
      }
      if (ec) return self->failed(ec, Failure::ReceiveFailed);
      self->read_body();
    });
  }

  void complete() { finish(cleaned()); }

  // The whole answer unpacked and cleaned, or why there is none.
  TallyOutcome cleaned() {
    const char* step = "joining the answer";
    try {
      std::string bytes = body_.take();
      show_raw(bytes);
      if (coding_ != Coding::None) {
        step = "unpacking the answer";
        auto plain = inflate_all(bytes, coding_ == Coding::Gzip);
        if (!plain) {
          return TallyError::http(failure_text(Failure::BrokenEncoding));
        }
        bytes = std::move(*plain);
      }
      step = "cleaning the answer";
      // Repairing takes the answer over without a copy when it is
      // well-formed, and the clean-up works in place on the answer it then
      // owns.
      return sanitize_xml_owned(repair_utf8(std::move(bytes)));
    } catch (const std::bad_alloc&) {
      // What the steps held has been given back as the stack unwound.
      return TallyError::http(failure_text(Failure::OutOfMemory, {step}));
    }
  }

  // The final answer as it came, to a caller that keeps a copy.
  void show_raw(std::string_view body) const {
    if (!on_raw_answer_) return;
    const auto& res = parser_->get();
    std::string head = "HTTP/" + std::to_string(res.version() / 10) + "." + std::to_string(res.version() % 10) + " " +
                       std::to_string(res.result_int()) + " " + std::string{res.reason()} + "\r\n";
    for (const auto& field : res) {
      head += std::string{field.name_string()} + ": " + std::string{field.value()} + "\r\n";
    }
    head += "\r\n";
    on_raw_answer_(RawAnswer{head, body});
  }

  void failed(beast::error_code ec, Failure what) {
    if (limit_.expired()) return timed_out();
    finish(TallyError::http(failure_text(what, {ec.message()})));
  }

  void timed_out() {
    finish(TallyError::http(failure_text(Failure::TimedOut, {std::to_string(limits_.exchange.count())})));
  }

  void finish(TallyOutcome outcome) {
    // An outcome known before start returns (nothing accepted the probe, or
    // the request's connection was refused at once) is delivered from the
    // loop, never from inside start.
    if (starting_) {
      return net::post(executor_, [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
        self->finish(std::move(outcome));
      });
    }
    beast::error_code ignored;
    socket_.close(ignored);
    probe_.close(ignored);
    limit_.cancel();
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(beast::error_code{}, std::move(outcome));
  }

  enum class Coding { None, Gzip, Deflate };

  net::any_io_executor executor_;
  tcp::socket probe_;
  tcp::socket socket_;
  ::vemra::net::Deadline limit_;
  std::string xml_;
  std::uint16_t port_;
  TallyLimits limits_;
  detail::ExchangeDone done_;  // empty once called or cancelled
  std::function<platform::ListenerOwner(const tcp::endpoint&)> owner_;
  ListenerRefusals& refusals_;
  std::function<void(const RawAnswer&)> on_raw_answer_;
  Addresses local_;                                   // localhost's addresses
  std::optional<ListenerRefusals::Refusal> refused_;  // the first listener the probe passed over
  net::ip::address checked_;                          // the address that accepted the probe
  Target target_;
  bool post_ = true;
  std::size_t redirects_ = 0;
  Clock::time_point deadline_;  // of the exchange, from the end of the probe
  bool starting_ = false;       // inside start
  std::string head_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  Coding coding_ = Coding::None;
  AnswerBuffer body_;
};

}  // namespace

namespace detail {

std::function<void()> start_exchange(const net::any_io_executor& executor, std::string xml, std::uint16_t port,
                                     const TallyLimits& limits, ExchangeDone done, const ExchangeOptions& options) {
  auto exchange = std::make_shared<Exchange>(executor, std::move(xml), port, limits, std::move(done), options.local);
  exchange->start(options.recent_localhost, options.local);
  return [weak = std::weak_ptr<Exchange>{exchange}] {
    if (const auto e = weak.lock()) e->cancel();
  };
}

}  // namespace detail
}  // namespace vemra::tally
