// One WebSocket connection to the cloud service as the session drives it: a
// read kept in flight piece by piece, a timer that wakes the session when
// the read ends or a heartbeat is queued, the writes, and the frames read
// while authenticating. Everything here runs on the session's own
// single-threaded executor.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cloud/link_error.hpp"
#include "cloud/link_watch.hpp"
#include "cloud/messages.hpp"
#include "cloud/auth_steps.hpp"

namespace vemra::cloud {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// How one read of a whole message ended.
struct ReadOutcome {
  boost::beast::error_code ec;
  bool text = true;
  std::string data;
};

template <typename Ws>
class Connection : public std::enable_shared_from_this<Connection<Ws>> {
 public:
  template <typename... Args>
  explicit Connection(boost::asio::any_io_executor ex, Args&&... args)
      : ws_(std::forward<Args>(args)...), wake_(std::move(ex)) {}

  Ws& stream() { return ws_; }
  boost::beast::tcp_stream& transport() { return boost::beast::get_lowest_layer(ws_); }
  boost::asio::any_io_executor executor() { return wake_.get_executor(); }

  // Starts reading the next message unless a read is in flight or its
  // outcome waits to be taken.
  void keep_reading() {
    if (!read_in_flight_ && !read_done_) start_read();
  }
  bool reading() const { return read_in_flight_; }
  bool has_read() const { return read_done_.has_value(); }
  bool read_failed() const { return read_done_ && read_done_->ec; }
  ReadOutcome take_read() {
    ReadOutcome r = std::move(*read_done_);
    read_done_.reset();
    return r;
  }

  // Sleeps until `until`, a read ends or wake_up is called.
  boost::asio::awaitable<void> wait(
      boost::asio::steady_timer::time_point until = boost::asio::steady_timer::time_point::max());
  void wake_up() { wake_.cancel(); }

  boost::asio::awaitable<boost::beast::error_code> send_ping();

  // One command_result as one text message, in frames of a few MiB each
  // when its answer is large (see ResultPieces): the peer reads the same
  // message, and the connector never holds its whole text.
  boost::asio::awaitable<boost::beast::error_code> send_result(const CommandResult& result);

  boost::asio::awaitable<boost::beast::error_code> send_text(const std::string& text);

  // While authenticating, a ping or pong ends the pending read so that its
  // payload is handled as the next message.
  void watch_controls();

  // The next frame while authenticating: control frames count as messages.
  // A read that fails otherwise throws its error.
  boost::asio::awaitable<AuthFrame> read_auth_frame();

  // Authenticated: no more time limit, and control frames are the
  // WebSocket layer's business again (it answers pings with pongs); they
  // only count as signs of life, which `watch` keeps from now on.
  void watch_link(std::uint64_t heartbeat_period_secs);
  bool authenticated() const { return watch_.has_value(); }
  LinkWatch& link() { return *watch_; }

  // Ends the connection without a closing handshake.
  void drop();

 private:
  static AuthFrame frame(FrameKind kind, std::string payload) {
    AuthFrame f;
    f.kind = kind;
    f.payload = std::move(payload);
    return f;
  }

  void start_read();

  // A message is read piece by piece so that a large one arriving slowly
  // counts as signs of life all along, not only once it is complete.
  void read_part();

  void heard() {
    if (watch_) watch_->heard(LinkWatch::Clock::now());
  }

  Ws ws_;
  boost::asio::steady_timer wake_;
  boost::beast::flat_buffer buffer_;
  bool read_in_flight_ = false;
  std::optional<ReadOutcome> read_done_;
  // Control frames seen while authenticating, in arrival order.
  std::deque<AuthFrame> auth_controls_;
  // Once authenticated: what has been heard from the peer, and when.
  std::optional<LinkWatch> watch_;
};

// The members that do the work are defined outside the class, so that an
// explicit instantiation decides where they are compiled.

template <typename Ws>
boost::asio::awaitable<void> Connection<Ws>::wait(
    boost::asio::steady_timer::time_point until) {
  boost::beast::error_code ec;
  wake_.expires_at(until);
  co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

template <typename Ws>
boost::asio::awaitable<boost::beast::error_code> Connection<Ws>::send_ping() {
  boost::beast::error_code ec;
  co_await ws_.async_ping({}, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

template <typename Ws>
boost::asio::awaitable<boost::beast::error_code> Connection<Ws>::send_result(const CommandResult& result) {
  boost::beast::error_code ec;
  ws_.text(true);
  ResultPieces pieces{result};
  // The client masks what it sends, in a buffer of the stream's: at the
  // usual 4 KiB every 4 KiB of a large answer would be a TLS record and a
  // system call of its own. The buffer is this large only while a large
  // result goes out; the next message gets the small one back.
  const std::size_t usual = ws_.write_buffer_bytes();
  if (result.result && result.result->raw_response.size() > RESULT_WRITE_BUFFER_BYTES) {
    ws_.write_buffer_bytes(RESULT_WRITE_BUFFER_BYTES);
  }
  std::string piece;
  for (bool last = false; !last && !ec;) {
    last = pieces.next(piece);
    co_await ws_.async_write_some(last, boost::asio::buffer(piece),
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  ws_.write_buffer_bytes(usual);
  co_return ec;
}

template <typename Ws>
boost::asio::awaitable<boost::beast::error_code> Connection<Ws>::send_text(const std::string& text) {
  boost::beast::error_code ec;
  ws_.text(true);
  co_await ws_.async_write(boost::asio::buffer(text), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

template <typename Ws>
void Connection<Ws>::watch_controls() {
  ws_.control_callback([self = this->weak_from_this()](boost::beast::websocket::frame_type kind,
                                                       boost::beast::string_view payload) {
    auto me = self.lock();
    if (!me || kind == boost::beast::websocket::frame_type::close) return;
    me->auth_controls_.push_back(AuthFrame{
        kind == boost::beast::websocket::frame_type::ping ? FrameKind::Ping : FrameKind::Pong, std::string{payload}});
    boost::asio::post(me->wake_.get_executor(), [me] {
      if (me->read_in_flight_) me->transport().socket().cancel();
    });
  });
}

template <typename Ws>
boost::asio::awaitable<AuthFrame> Connection<Ws>::read_auth_frame() {
  for (;;) {
    if (!auth_controls_.empty()) {
      AuthFrame f = std::move(auth_controls_.front());
      auth_controls_.pop_front();
      co_return f;
    }
    if (read_done_) {
      ReadOutcome r = take_read();
      if (!r.ec) co_return frame(r.text ? FrameKind::Text : FrameKind::Binary, std::move(r.data));
      if (r.ec == boost::beast::websocket::error::closed) {
        const auto& reason = ws_.reason().reason;
        co_return frame(FrameKind::Close, std::string(reason.data(), reason.size()));
      }
      if (is_end_of_stream(r.ec)) co_return frame(FrameKind::Ended, std::string{});
      // A read cut short so that a control frame could be handed out.
      if (r.ec == boost::asio::error::operation_aborted && !auth_controls_.empty()) continue;
      throw boost::beast::system_error{r.ec};
    }
    keep_reading();
    co_await wait();
  }
}

template <typename Ws>
void Connection<Ws>::watch_link(std::uint64_t heartbeat_period_secs) {
  transport().expires_never();
  watch_.emplace(heartbeat_period_secs, LinkWatch::Clock::now());
  ws_.control_callback([weak = this->weak_from_this()](boost::beast::websocket::frame_type, boost::beast::string_view) {
    if (auto me = weak.lock()) me->heard();
  });
  auth_controls_.clear();
}

template <typename Ws>
void Connection<Ws>::drop() {
  boost::beast::error_code ec;
  auto& sock = transport().socket();
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

template <typename Ws>
void Connection<Ws>::start_read() {
  read_in_flight_ = true;
  buffer_.clear();
  read_part();
}

template <typename Ws>
void Connection<Ws>::read_part() {
  ws_.async_read_some(buffer_, 0, [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t n) {
    if (n > 0) self->heard();
    if (!ec && !self->ws_.is_message_done()) {
      self->read_part();
      return;
    }
    self->read_in_flight_ = false;
    self->read_done_ = ReadOutcome{ec, self->ws_.got_text(), boost::beast::buffers_to_string(self->buffer_.data())};
    self->wake_.cancel();
  });
}

// The TLS connection's code is compiled once, in a file of its own, rather
// than again in every file that runs a TLS session.
extern template class Connection<TlsWs>;

}  // namespace vemra::cloud
