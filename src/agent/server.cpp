// Accepting, the TLS handshake, and the HTTP/1.1 and HTTP/2 connections.
// Each connection runs on its own strand; the Tally call goes to the blocking
// pool and its answer is posted back to the connection's strand.
#include "agent/server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nghttp2/nghttp2.h>

#include "agent/blocking_pool.hpp"
#include "agent/tls.hpp"
#include "platform/platform.hpp"
#include "platform/socket_owner.hpp"
#include "platform/tcp_options.hpp"

#include "core/text.hpp"

namespace vemra::agent {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t k_header_limit = 64 * 1024;
constexpr std::size_t k_read_chunk = 16 * 1024;

struct Shared {
  std::shared_ptr<ssl::context> tls;
  AgentState state;
  TallyHook tally;
  ServerLimits limits;
  BlockingPool* pool = nullptr;
};

// Held by a connection from its accept to its end; giving it back lets the
// listener take the next client when it had stopped at the limit.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::function<void()> release) : release_(std::move(release)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// Who owns the client's end of `stream`'s connection, asked when needed.
PeerUser peer_user_of(TlsStream& stream) {
  return PeerUser{[&stream]() -> std::optional<bool> {
    beast::error_code local_ec, remote_ec;
    const auto& socket = beast::get_lowest_layer(stream).socket();
    const auto local = socket.local_endpoint(local_ec);
    const auto remote = socket.remote_endpoint(remote_ec);
    if (local_ec || remote_ec) return std::nullopt;
    return platform::peer_is_same_user(local, remote);
  }};
}

// Runs the Tally hook on the blocking pool and hands its answer to `done`
// (which must move it back to the connection's strand). A task that cannot
// run or throws is answered 500.
void run_tally(const std::shared_ptr<const Shared>& shared, RequestHead head, TallyCall call,
               std::function<void(Response)> done) {
  auto task = [shared, head, call = std::move(call), done]() mutable {
    Response r;
    try {
      r = shared->tally(head, std::move(call));
    } catch (const std::exception& e) {
      r = tally_failed(head, 500, std::string{"internal error: "} + e.what());
    } catch (...) {
      r = tally_failed(head, 500, "internal error: unknown failure");
    }
    done(std::move(r));
  };
  try {
    shared->pool->post(std::move(task));
  } catch (const std::exception& e) {
    done(tally_failed(head, 500, std::string{"internal error: "} + e.what()));
  }
}

// ---------------------------------------------------------------------------
// HTTP/1.1

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot)
      : slot_(std::move(slot)), stream_(std::move(stream)), shared_(std::move(shared)), peer_(peer_user_of(stream_)) {}

  void run() { do_read_header(); }

 private:
  void do_read_header() {
    parser_.emplace();
    parser_->header_limit(k_header_limit);
    // The declared length is judged by the router after the token check, so
    // the parser must not refuse it while reading the head.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    head_size_ = 0;
    // The space a finished request needed is not kept while the connection idles.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    beast::get_lowest_layer(stream_).expires_after(shared_->limits.idle);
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
      beast::get_lowest_layer(stream_).expires_after(shared_->limits.write);
      return http::async_write(stream_, *cont, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close_now();
        self->do_read_body();
      });
    }
    do_read_body();
  }

  void do_read_body() {
    parser_->body_limit(BODY_LIMIT);
    beast::get_lowest_layer(stream_).expires_after(shared_->limits.body);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Http1Session::on_body_read, shared_from_this()));
  }

  void on_body_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      return write(body_rejected(head_, true, "length limit exceeded"));
    }
    // The peer went away or stalled past the deadline (which closed the socket).
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset) {
      return close_now();
    }
    if (ec) {
      keep_alive_ = false;
      return write(body_rejected(head_, false, ec.message()));
    }
    auto decision = on_body(shared_->state, head_, std::move(parser_->get().body()));
    if (auto* r = std::get_if<Response>(&decision)) return write(std::move(*r));
    auto self = shared_from_this();
    run_tally(shared_, head_, std::move(std::get<TallyCall>(decision)), [self](Response r) {
      net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
    });
  }

  template <typename Message>
  void fill(Message& msg, const Response& r) {
    msg.result(r.status);
    for (const auto& h : r.headers) msg.insert(h.name, h.value);
  }

  void write(Response r) {
    beast::get_lowest_layer(stream_).expires_after(shared_->limits.write);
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
    tcp.expires_after(shared_->limits.drain_time);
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
          // The client's own close ends it as eof; the deadline as timeout.
          if (ec || self->drained_ >= self->shared_->limits.drain_bytes) return self->close_now();
          self->drain();
        });
  }

  void close_now() { beast::get_lowest_layer(stream_).close(); }

  ConnectionSlot slot_;  // first, so it is given back after the socket has closed
  TlsStream stream_;
  std::shared_ptr<const Shared> shared_;
  PeerUser peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t head_size_ = 0;  // bytes of buffer_ the parser has taken for the head so far
  RequestHead head_;
  bool keep_alive_ = true;
  std::shared_ptr<void> message_;
  std::string goodbye_;
  std::size_t drained_ = 0;
};

// ---------------------------------------------------------------------------
// HTTP/2

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot)
      : slot_(std::move(slot)),
        stream_(std::move(stream)),
        shared_(std::move(shared)),
        peer_(peer_user_of(stream_)),
        timer_(stream_.get_executor()) {}

  ~Http2Session() {
    if (ng_ != nullptr) nghttp2_session_del(ng_);
  }

  void start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Session::on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, &Http2Session::on_invalid_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Session::on_stream_close);
    const int rv = nghttp2_session_server_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(shared_->limits.h2_max_streams)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, k_header_limit},
    };
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    last_read_ = Clock::now();
    arm_timer();
    do_read();
    do_write();
  }

 private:
  struct Stream {
    RequestHead head;
    std::size_t header_bytes = 0;
    std::string body;
    bool reading_body = false;
    Clock::time_point last_data;
    std::string response_body;
    std::size_t sent = 0;
  };

  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& s = self_of(ud).streams_[frame->hd.stream_id];
      s.last_data = Clock::now();
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    Stream* s = self_of(ud).find(frame->hd.stream_id);
    if (s == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > k_header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n{reinterpret_cast<const char*>(name), namelen};
    const std::string_view v{reinterpret_cast<const char*>(value), valuelen};
    if (n == ":method") {
      s->head.method = v;
    } else if (n == ":path") {
      s->head.target = v;
    } else if (!n.starts_with(':')) {
      // nghttp2 has already checked that content-length is a number.
      if (n == "content-length") s->head.content_length = std::strtoull(std::string{v}.c_str(), nullptr, 10);
      s->head.headers.push_back({std::string{n}, std::string{v}});
    }
    return 0;
  }

  // nghttp2 refuses field values with surrounding blanks or control bytes. An
  // Authorization header like that goes to the router as it arrived, so the
  // token check answers 401 as it does over HTTP/1.1 (and a valid one after
  // it is not taken for the first); any other such field resets the stream.
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* ud) {
    const std::string_view n{reinterpret_cast<const char*>(name), namelen};
    Stream* s = self_of(ud).find(frame->hd.stream_id);
    if (s == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST || n != "authorization") {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > k_header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->head.headers.push_back({std::string{n}, std::string{reinterpret_cast<const char*>(value), valuelen}});
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& self = self_of(ud);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.on_request_head(id);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.on_request_end(id);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* ud) {
    auto& self = self_of(ud);
    Stream* s = self.find(id);
    if (s == nullptr || !s->reading_body) return 0;
    s->last_data = Clock::now();
    if (s->body.size() + len > BODY_LIMIT) {
      s->reading_body = false;
      s->body = std::string{};
      self.submit(id, body_rejected(s->head, true, "length limit exceeded"));
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    self_of(ud).streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* ud) {
    Stream* s = self_of(ud).find(id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->response_body.size() - s->sent);
    std::memcpy(buf, s->response_body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void on_request_head(std::int32_t id) {
    Stream* s = find(id);
    if (s == nullptr) return;
    auto decision = on_head(shared_->state, s->head, peer_);
    if (auto* r = std::get_if<Response>(&decision)) return submit(id, std::move(*r));
    s->reading_body = true;
    s->last_data = Clock::now();
  }

  void on_request_end(std::int32_t id) {
    Stream* s = find(id);
    if (s == nullptr || !s->reading_body) return;
    s->reading_body = false;
    auto decision = on_body(shared_->state, s->head, std::move(s->body));
    s->body = std::string{};
    if (auto* r = std::get_if<Response>(&decision)) return submit(id, std::move(*r));
    ++pending_calls_;
    auto self = shared_from_this();
    run_tally(shared_, s->head, std::move(std::get<TallyCall>(decision)), [self, id](Response r) {
      net::post(self->stream_.get_executor(), [self, id, r = std::move(r)]() mutable {
        --self->pending_calls_;
        if (self->closed_) return;
        // The client may have reset the stream meanwhile.
        if (self->find(id) != nullptr) self->submit(id, std::move(r));
        self->do_write();
      });
    });
  }

  static nghttp2_nv nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  void submit(std::int32_t id, Response r) {
    Stream* s = find(id);
    if (s == nullptr) return;
    const std::string status_name = ":status", status = std::to_string(r.status);
    const std::string length_name = "content-length", length = std::to_string(r.body.size());
    std::vector<nghttp2_nv> nva;
    nva.push_back(nv(status_name, status));
    for (const auto& h : r.headers) nva.push_back(nv(h.name, h.value));
    nva.push_back(nv(length_name, length));
    // HEAD answers carry the GET answer's length but no body.
    const bool with_body = !r.body.empty() && s->head.method != "HEAD";
    s->response_body = with_body ? std::move(r.body) : std::string{};
    s->sent = 0;
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Session::read_body;
    nghttp2_submit_response(ng_, id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  }

  void do_read() {
    stream_.async_read_some(net::buffer(in_), beast::bind_front_handler(&Http2Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec || closed_) return close();
    last_read_ = Clock::now();
    const auto rv = nghttp2_session_mem_recv(ng_, in_.data(), n);
    if (rv < 0) {
      // Malformed or abusive input: say goodbye and stop reading.
      nghttp2_session_terminate_session(ng_, NGHTTP2_PROTOCOL_ERROR);
      return do_write();
    }
    do_write();
    if (!closed_ && nghttp2_session_want_read(ng_) != 0) do_read();
  }

  void do_write() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out_.size() >= 64 * 1024) break;
    }
    if (out_.empty()) {
      // Nothing to send: the output space is not kept while the connection idles.
      std::string{}.swap(out_);
      if (nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0) close();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    net::async_write(stream_, net::buffer(out_), beast::bind_front_handler(&Http2Session::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) return close();
    do_write();
  }

  void arm_timer() {
    const auto& l = shared_->limits;
    const auto tick = std::max<std::chrono::milliseconds>(std::min({l.idle, l.body, l.write}) / 4,
                                                          std::chrono::milliseconds{50});
    timer_.expires_after(tick);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_tick();
    });
  }

  void on_tick() {
    if (closed_) return;
    const auto now = Clock::now();
    const auto& l = shared_->limits;
    if (writing_ && now - write_started_ >= l.write) return close();
    for (auto& [id, s] : streams_) {
      if (s.reading_body && now - s.last_data >= l.body) {
        s.reading_body = false;
        s.body = std::string{};
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    // Quiet for too long with nothing owed to the client: let it go.
    if (pending_calls_ == 0 && !writing_ && now - last_read_ >= l.idle) return close();
    do_write();
    if (!closed_) arm_timer();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  ConnectionSlot slot_;  // first, so it is given back after the socket has closed
  TlsStream stream_;
  std::shared_ptr<const Shared> shared_;
  PeerUser peer_;
  net::steady_timer timer_;
  nghttp2_session* ng_ = nullptr;
  std::array<std::uint8_t, 16384> in_{};
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  int pending_calls_ = 0;
  Clock::time_point last_read_, write_started_;
  std::map<std::int32_t, Stream> streams_;
};

// ---------------------------------------------------------------------------
// TLS handshake and protocol choice

class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(tcp::socket&& socket, std::shared_ptr<const Shared> shared, ConnectionSlot slot)
      : slot_(std::move(slot)), stream_(beast::tcp_stream{std::move(socket)}, *shared->tls), shared_(std::move(shared)) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(self->shared_->limits.handshake);
      self->stream_.async_handshake(ssl::stream_base::server,
                                    beast::bind_front_handler(&Handshake::on_handshake, self));
    });
  }

 private:
  void on_handshake(beast::error_code ec) {
    // A failed or too slow handshake just ends the connection.
    if (ec) return;
    beast::get_lowest_layer(stream_).expires_never();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      std::make_shared<Http2Session>(std::move(stream_), shared_, std::move(slot_))->start();
    } else {
      std::make_shared<Http1Session>(std::move(stream_), shared_, std::move(slot_))->run();
    }
  }

  ConnectionSlot slot_;  // first, so it is given back after the socket has closed
  TlsStream stream_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace

struct AgentServer::Impl : std::enable_shared_from_this<AgentServer::Impl> {
  Impl(net::io_context& ioc, std::shared_ptr<const Shared> shared)
      : ioc(ioc), acceptor(net::make_strand(ioc)), retry(acceptor.get_executor()), shared(std::move(shared)) {}

  void do_accept() {
    acceptor.async_accept(net::make_strand(ioc), beast::bind_front_handler(&Impl::on_accept, shared_from_this()));
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopped) return;
    if (ec) {
      // Out of descriptors or a connection that died in the queue: the
      // listener stays; it tries again shortly.
      retry.expires_after(std::chrono::milliseconds{100});
      retry.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->do_accept();
      });
      return;
    }
    ++open;
    std::make_shared<Handshake>(std::move(socket), shared, ConnectionSlot{[self = shared_from_this()] {
                                  net::post(self->acceptor.get_executor(), [self] { self->on_connection_end(); });
                                }})
        ->run();
    // At the limit the next clients wait in the listen queue, where they
    // cost this process nothing, until a connection ends.
    if (open >= shared->limits.max_connections) {
      paused = true;
      return;
    }
    do_accept();
  }

  void on_connection_end() {
    --open;
    // Each connection's TLS and HTTP state is freed piecemeal across the
    // threads' heaps; once none is left, the pages they held go back.
    if (open == 0) platform::release_free_memory();
    if (paused && !stopped) {
      paused = false;
      do_accept();
    }
  }

  net::io_context& ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<const Shared> shared;
  // On the acceptor's strand:
  std::size_t open = 0;  // connections from accept to their end
  bool paused = false;   // not accepting until a connection ends
  bool stopped = false;  // the server is being destroyed
};

namespace {
// The pool outlives every connection of the process; one per server.
std::unique_ptr<BlockingPool> make_pool() { return std::make_unique<BlockingPool>(); }
}  // namespace

AgentServer::AgentServer(net::io_context& ioc, std::shared_ptr<ssl::context> tls, AgentState state, TallyHook tally,
                         ServerLimits limits) {
  auto shared = std::make_shared<Shared>();
  shared->tls = std::move(tls);
  shared->state = std::move(state);
  shared->tally = std::move(tally);
  shared->limits = limits;
  pool_ = make_pool();
  shared->pool = pool_.get();
  impl_ = std::make_shared<Impl>(ioc, std::move(shared));
}

AgentServer::~AgentServer() {
  net::post(impl_->acceptor.get_executor(), [impl = impl_] {
    impl->stopped = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
  });
}

beast::error_code AgentServer::listen(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) ec = platform::claim_listening_port(a);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  impl_->do_accept();
  return {};
}

std::uint16_t AgentServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace vemra::agent
