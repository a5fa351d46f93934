// The agent's HTTP/1.1 connection (Beast), after the TLS handshake: one
// request at a time, each head judged by the router before its body is read,
// and a Tally call stopped when its client goes away.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/connection.hpp"
#include "agent/tls.hpp"
#include "core/text.hpp"
#include "net/deadline.hpp"

namespace vemra::agent {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr std::size_t k_read_chunk = 16 * 1024;

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot, PeerUser peer)
      : slot_(std::move(slot)), stream_(std::move(stream)), shared_(std::move(shared)), peer_(std::move(peer)) {}

  void run() { do_read_header(); }

 private:
  void do_read_header() {
    if (watching_) {
      // The read that watched the last call's client is still out: it is
      // this head's first read, and the head is parsed once it ends.
      deadline_.in(shared_->limits.idle);
      resume_head_ = true;
      return;
    }
    if (const auto ec = std::exchange(watch_error_, {})) return on_head_read(ec, 0);
    parser_.emplace();
    parser_->header_limit(k_header_limit);
    // The declared length is judged by the router after the token check, so
    // the parser must not refuse it while reading the head.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    head_size_ = 0;
    // The space a finished request needed is not kept while the connection idles.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    deadline_.in(shared_->limits.idle);
    parse_head();
  }

  // The parser reads the head where it lies in buffer_ and nothing is
  // consumed until the head is complete, so its bytes are still there as they
  // arrived: the parser trims field values, and the token must be compared
  // untrimmed.
  void parse_head() {
    if (buffer_.size() > head_size_) {
      beast::error_code ec;
      const auto data = buffer_.data();
      head_size_ += parser_->put(
          net::const_buffer{static_cast<const char*>(data.data()) + head_size_, data.size() - head_size_}, ec);
      if (ec && ec != http::error::need_more) return reject_head(ec);
      if (parser_->is_header_done()) return on_header();
    }
    stream_.async_read_some(buffer_.prepare(k_read_chunk),
                            beast::bind_front_handler(&Http1Session::on_head_read, shared_from_this()));
  }

  void on_head_read(beast::error_code ec, std::size_t n) {
    // The client said goodbye between requests.
    if (ec == net::error::eof) return finish();
    // A timeout, a reset or a truncated TLS stream: nobody is left to answer.
    if (ec) return close_now();
    buffer_.commit(n);
    parse_head();
  }

  // A head the parser refused (too large, two lengths, a length beside a
  // transfer coding, a forbidden byte...) is answered, then the connection ends.
  void reject_head(beast::error_code ec) {
    head_ = RequestHead{};
    keep_alive_ = false;
    write(head_rejected(ec == http::error::header_limit, ec.message()));
  }

  void on_header() {
    auto& req = parser_->get();
    const std::string_view raw{static_cast<const char*>(buffer_.data().data()), head_size_};
    head_ = RequestHead{std::string{req.method_string()}, std::string{req.target()}, {}, {}};
    for (const auto& f : req) {
      if (f.name() != http::field::authorization) {
        head_.headers.push_back({std::string{f.name_string()}, std::string{f.value()}});
      }
    }
    for (const auto value : raw_field_values(raw, "authorization")) {
      head_.headers.push_back({"Authorization", std::string{value}});
    }
    buffer_.consume(head_size_);
    if (auto n = parser_->content_length()) head_.content_length = *n;
    const bool has_body = !parser_->is_done();
    keep_alive_ = req.keep_alive();

    auto decision = on_head(shared_->state, head_, peer_);
    if (auto* r = std::get_if<Response>(&decision)) {
      // An unread body would be taken for the next request.
      if (has_body) keep_alive_ = false;
      return write(std::move(*r));
    }
    if (const auto expect = req[http::field::expect]; ascii_iequals({expect.data(), expect.size()}, "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      message_ = cont;
      deadline_.in(shared_->limits.write);
      return http::async_write(stream_, *cont, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close_now();
        self->do_read_body();
      });
    }
    do_read_body();
  }

  void do_read_body() {
    parser_->body_limit(BODY_LIMIT);
    deadline_.in(shared_->limits.body);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Http1Session::on_body_read, shared_from_this()));
  }

  void on_body_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      return write(body_rejected(shared_->state, head_, true, "length limit exceeded"));
    }
    // The peer went away or stalled past the deadline (which closed the socket).
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset) {
      return close_now();
    }
    if (ec) {
      keep_alive_ = false;
      return write(body_rejected(shared_->state, head_, false, ec.message()));
    }
    auto decision = on_body(shared_->state, head_, std::move(parser_->get().body()));
    if (auto* r = std::get_if<Response>(&decision)) return write(std::move(*r));
    // The call has its own time limit; none of the connection's runs meanwhile.
    deadline_.never();
    calling_ = true;
    cancel_call_ = run_tally(shared_, stream_.get_executor(), head_, std::move(std::get<TallyCall>(decision)),
                             [self = shared_from_this()](Response r) {
                               self->calling_ = false;
                               self->cancel_call_ = nullptr;
                               self->write(std::move(r));
                             });
    watch_client();
  }

  // While its call runs the client is read from: the end of its connection
  // (a close, a reset, close_notify) stops the call, since nobody is left to
  // answer; bytes it sends meanwhile (the next request) stay in buffer_ for
  // after the answer.
  void watch_client() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(k_read_chunk),
                            beast::bind_front_handler(&Http1Session::on_watch_read, shared_from_this()));
  }

  void on_watch_read(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (!ec) buffer_.commit(n);
    if (ec && calling_) {
      calling_ = false;
      if (auto cancel = std::exchange(cancel_call_, nullptr)) cancel();
      return close_now();
    }
    // The answer came first; the next head's reading takes over from here.
    watch_error_ = ec;
    if (std::exchange(resume_head_, false)) do_read_header();
  }

  template <typename Message>
  void fill(Message& msg, const Response& r) {
    msg.result(r.status);
    for (const auto& h : r.headers) msg.insert(h.name, h.value);
  }

  void write(Response r) {
    deadline_.in(shared_->limits.write);
    auto on_written = beast::bind_front_handler(&Http1Session::on_write, shared_from_this());
    if (head_.method == "HEAD") {
      // Same headers as the GET answer, Content-Length included, and no body.
      auto msg = std::make_shared<http::response<http::empty_body>>();
      fill(*msg, r);
      msg->content_length(r.body.size());
      msg->keep_alive(keep_alive_);
      message_ = msg;
      return http::async_write(stream_, *msg, std::move(on_written));
    }
    auto msg = std::make_shared<http::response<http::string_body>>();
    fill(*msg, r);
    msg->body() = std::move(r.body);
    msg->prepare_payload();
    msg->keep_alive(keep_alive_);
    message_ = msg;
    http::async_write(stream_, *msg, std::move(on_written));
  }

  void on_write(beast::error_code ec, std::size_t) {
    message_.reset();
    if (ec) return close_now();
    if (!keep_alive_) return finish();
    do_read_header();
  }

  // The staged close of an HTTP/1.1 connection after its last answer. The
  // client may still be sending (a body it wrote without waiting for the
  // answer, which was given before the body was read); closing the socket
  // over unread bytes makes TCP send a reset, which can destroy the answer
  // before the client has read it. So: close_notify and a TCP half-close tell
  // the client that nothing more comes, then what still arrives is read and
  // dropped until the client closes too, for at most drain_time and
  // drain_bytes.
  void finish() {
    auto& tcp = beast::get_lowest_layer(stream_);
    // A read that watched the last call's client must not run beside the drain.
    if (watching_) {
      beast::error_code ignored;
      tcp.socket().cancel(ignored);
    }
    deadline_.in(shared_->limits.drain_time);
    goodbye_ = close_notify(stream_.native_handle());
    net::async_write(tcp, net::buffer(goodbye_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  void drain() {
    // What arrives now is never looked at: the request buffer's space is reused.
    buffer_.consume(buffer_.size());
    beast::get_lowest_layer(stream_).async_read_some(
        buffer_.prepare(k_read_chunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->drained_ += n;
          // The client's own close ends it as eof; the deadline as an aborted read.
          if (ec || self->drained_ >= self->shared_->limits.drain_bytes) return self->close_now();
          self->drain();
        });
  }

  void close_now() {
    beast::get_lowest_layer(stream_).close();
    deadline_.cancel();
  }

  ConnectionSlot slot_;  // first, so it is given back after the socket has closed
  TlsStream stream_;
  std::shared_ptr<const Shared> shared_;
  PeerUser peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t head_size_ = 0;  // bytes of buffer_ the parser has taken for the head so far
  RequestHead head_;
  bool keep_alive_ = true;
  bool calling_ = false;           // a Tally call runs for the current request
  TallyCancel cancel_call_;        // ends it
  bool watching_ = false;          // watch_client's read is out
  bool resume_head_ = false;       // the next head waits for that read
  beast::error_code watch_error_;  // how that read ended, for the next head
  std::shared_ptr<void> message_;
  std::string goodbye_;
  std::size_t drained_ = 0;
  // The deadline of whatever the connection waits for (the next head, a
  // body, an answer going out, the drain): at it the socket is closed, which
  // ends the pending step. It does not keep the session alive.
  ::vemra::net::Deadline deadline_{stream_.get_executor(), [this] { beast::get_lowest_layer(stream_).close(); }};
};

}  // namespace

void start_http1(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot, PeerUser peer) {
  std::make_shared<Http1Session>(std::move(stream), std::move(shared), std::move(slot), std::move(peer))->run();
}

}  // namespace vemra::agent
