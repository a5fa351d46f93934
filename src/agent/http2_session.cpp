// The agent's HTTP/2 connection (nghttp2), after the TLS handshake: nghttp2
// turns bytes into requests and answers into bytes; this class moves the
// bytes, keeps the deadlines, hands each stream to the router, and runs the
// streams' Tally calls, a few at a time, each only while its stream is open.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <nghttp2/nghttp2.h>

#include "agent/connection.hpp"

namespace vemra::agent {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot, PeerUser peer)
      : slot_(std::move(slot)),
        stream_(std::move(stream)),
        shared_(std::move(shared)),
        peer_(std::move(peer)),
        timer_(stream_.get_executor()) {}

  // ng_ is still null when start() failed before creating the session. close() leaves ng_ alone,
  // so it stays valid for handlers that finish later.
  ~Http2Session() {
    if (ng_ != nullptr) nghttp2_session_del(ng_);
  }

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Http2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Session::on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, &Http2Session::on_invalid_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Http2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Session::on_stream_close);
    // `this` comes back as the last argument of each callback, where self_of turns it into the
    // session. nghttp2 copies the callback table, so it can be freed right after.
    const int rv = nghttp2_session_server_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(shared_->limits.h2_max_streams)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, k_header_limit},
    };
    // This only queues the SETTINGS frame; the do_write at the end of start() sends it.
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
    std::optional<TallyCall> waiting;  // a call that waits for one of the running ones to end
    bool calling = false;              // its call runs
    TallyCancel cancel;                // ends the running call
  };

  static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // nghttp2 calls back from C, through which nothing may unwind. A step of
  // one stream that throws (an allocation that failed) ends that stream
  // only: within a header block nghttp2 is told so and resets the stream;
  // later the stream is reset here.
  template <typename F>
  int stream_step(std::int32_t id, bool in_headers, F&& step) noexcept {
    try {
      return step();
    } catch (...) {
      if (in_headers) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      if (Stream* s = find(id)) {
        s->reading_body = false;
        s->body = std::string{};
      }
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      return 0;
    }
  }

  // Null means the stream has been closed and erased. A found pointer stays valid while other
  // streams come and go, since map entries do not move.
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& self = self_of(ud);
      return self.stream_step(frame->hd.stream_id, true, [&] {
        self.streams_[frame->hd.stream_id].last_data = Clock::now();
        return 0;
      });
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto& self = self_of(ud);
    return self.stream_step(frame->hd.stream_id, true, [&] { return self.add_header(frame, name, namelen, value, valuelen); });
  }

  int add_header(const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                 std::size_t valuelen) {
    Stream* s = find(frame->hd.stream_id);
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
    auto& self = self_of(ud);
    Stream* s = self.find(frame->hd.stream_id);
    if (s == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST || n != "authorization") {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > k_header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return self.stream_step(frame->hd.stream_id, true, [&] {
      s->head.headers.push_back({std::string{n}, std::string{reinterpret_cast<const char*>(value), valuelen}});
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& self = self_of(ud);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.stream_step(id, false, [&] {
        self.on_request_head(id);
        return 0;
      });
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.stream_step(id, false, [&] {
        self.on_request_end(id);
        return 0;
      });
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* ud) {
    auto& self = self_of(ud);
    Stream* s = self.find(id);
    if (s == nullptr || !s->reading_body) return 0;
    s->last_data = Clock::now();
    return self.stream_step(id, false, [&] {
      if (s->body.size() + len > BODY_LIMIT) {
        s->reading_body = false;
        s->body = std::string{};
        self.submit(id, body_rejected(self.shared_->state, s->head, true, "length limit exceeded"));
        return 0;
      }
      s->body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  // A stream ends when its answer has gone out, or early, when the client
  // resets it or nghttp2 does: a call still running for it is stopped, so
  // that it no longer counts against the connection's calls.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto& self = self_of(ud);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    const bool was_calling = it->second.calling;
    TallyCancel cancel = std::move(it->second.cancel);
    if (it->second.waiting) std::erase(self.waiting_, id);
    self.streams_.erase(it);
    if (was_calling) {
      --self.running_;
      if (cancel) cancel();
      self.start_waiting();
    }
    return 0;
  }

  // Called whenever nghttp2 has room for more of the answer; `sent` marks the position. A
  // 40000-byte body fetched with a length of 16384 goes out as 16384, 16384 and 7232 bytes, the
  // last with the EOF flag.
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
    // An answer given here leaves reading_body false, so a body that still follows is discarded.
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
    auto& call = std::get<TallyCall>(decision);
    if (running_ < shared_->limits.h2_max_calls) return start_call(id, *s, std::move(call));
    s->waiting = std::move(call);
    waiting_.push_back(id);
  }

  void start_call(std::int32_t id, Stream& s, TallyCall call) {
    ++running_;
    s.calling = true;
    s.cancel = run_tally(shared_, stream_.get_executor(), s.head, std::move(call),
                         [self = shared_from_this(), id](Response r) {
                           // A stream that closed meanwhile has given its call's place back already.
                           Stream* s = self->find(id);
                           if (s == nullptr || !s->calling || self->closed_) return;
                           s->calling = false;
                           s->cancel = nullptr;
                           --self->running_;
                           self->stream_step(id, false, [&] {
                             self->submit(id, std::move(r));
                             return 0;
                           });
                           self->start_waiting();
                           self->do_write();
                         });
  }

  // Calls that waited, in their streams' order, while there is room.
  void start_waiting() {
    while (!closed_ && running_ < shared_->limits.h2_max_calls && !waiting_.empty()) {
      const std::int32_t id = waiting_.front();
      waiting_.pop_front();
      Stream* s = find(id);
      if (s == nullptr || !s->waiting) continue;
      TallyCall call = std::move(*s->waiting);
      s->waiting.reset();
      start_call(id, *s, std::move(call));
    }
  }

  // nghttp2's struct wants non-const pointers but does not write through them. Without the no-copy
  // flags it copies names and values and lower-cases the names, so the strings need to last only
  // until nghttp2_submit_response returns.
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
    // HTTP/2 requires pseudo-headers to come before the ordinary fields.
    nva.push_back(nv(status_name, status));
    for (const auto& h : r.headers) nva.push_back(nv(h.name, h.value));
    nva.push_back(nv(length_name, length));
    // HEAD answers carry the GET answer's length but no body.
    const bool with_body = !r.body.empty() && s->head.method != "HEAD";
    s->response_body = with_body ? std::move(r.body) : std::string{};
    s->sent = 0;
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Session::read_body;
    // Without a provider the HEADERS frame itself ends the stream. The length was taken before the
    // body was moved away.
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
    // Sends what the callbacks queued. It may close the session, hence the check before the next
    // read.
    do_write();
    if (!closed_ && nghttp2_session_want_read(ng_) != 0) do_read();
  }

  void do_write() {
    if (writing_ || closed_) return;
    out_.clear();
    try {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) return close();
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out_.size() >= 64 * 1024) break;
      }
    } catch (const std::bad_alloc&) {
      // Bytes nghttp2 has handed over would be lost: the connection cannot
      // go on.
      return close();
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
    // A quarter of the shortest limit, at least 50 ms: limits of 60, 20 and 10 seconds give a tick
    // of 2.5 seconds. A limit is thus noticed up to about one tick late.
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
    if (running_ == 0 && waiting_.empty() && !writing_ && now - last_read_ >= l.idle) return close();
    do_write();
    if (!closed_) arm_timer();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    // Nobody is left to answer: the running calls stop, the waiting ones never start.
    waiting_.clear();
    std::vector<TallyCancel> cancels;
    for (auto& [id, s] : streams_) {
      s.waiting.reset();
      if (s.calling && s.cancel) cancels.push_back(std::move(s.cancel));
      s.calling = false;
    }
    running_ = 0;
    for (auto& cancel : cancels) cancel();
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
  std::size_t running_ = 0;           // Tally calls running for this connection's streams
  std::deque<std::int32_t> waiting_;  // streams whose call waits, in arrival order
  Clock::time_point last_read_, write_started_;
  std::map<std::int32_t, Stream> streams_;
};

}  // namespace

void start_http2(TlsStream&& stream, std::shared_ptr<const Shared> shared, ConnectionSlot slot, PeerUser peer) {
  std::make_shared<Http2Session>(std::move(stream), std::move(shared), std::move(slot), std::move(peer))->start();
}

}  // namespace vemra::agent
