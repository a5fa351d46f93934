// The cloud session over Boost.Beast: connect, authenticate, then serve the
// connection and the heartbeat channel until the connection ends.
#include "cloud/wss.hpp"


#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "log/log.hpp"
#include "platform/tcp_options.hpp"
#include "platform/tls_roots.hpp"
#include "core/text.hpp"
#include "tally/discovery.hpp"
#include "cloud/authority.hpp"
#include "cloud/execute.hpp"
#include "cloud/link_watch.hpp"
#include "cloud/proxy.hpp"

namespace vemra::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using log::TARGET_WSS;

// --- Pure pieces -----------------------------------------------------------

std::vector<std::uint8_t> challenge_bytes(std::string_view nonce) {
  std::vector<std::uint8_t> out;
  if (nonce.size() % 2 == 0) {
    out.reserve(nonce.size() / 2);
    bool all_hex = true;
    for (std::size_t i = 0; i < nonce.size(); i += 2) {
      const int hi = hex_digit_value(nonce[i]);
      const int lo = hex_digit_value(nonce[i + 1]);
      if (hi < 0 || lo < 0) {
        all_hex = false;
        break;
      }
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (all_hex) return out;
  }
  return {nonce.begin(), nonce.end()};
}

Result<CloudUrl> parse_cloud_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error{"URL error: relative URL without a base"};
  const std::string scheme = ascii_lowercase(url.substr(0, sep));
  CloudUrl out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return Error{"URL error: URL scheme not supported"};
  }
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view tail = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // A fragment is not part of the request.
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    return Error{"URL error: credentials in the URL are not supported"};
  }
  const SplitAuthority split = split_authority(authority);
  if (split.fault) {
    return Error{*split.fault == AuthorityFault::UnclosedBracket ? "URL error: invalid IPv6 address"
                                                                 : "URL error: invalid port number"};
  }
  const std::string_view host = split.parts.host;
  const std::string_view port = split.parts.port;
  if (host.empty()) return Error{"URL error: no host name in the URL"};
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\' || c == '%' || c == '<' || c == '>') {
      return Error{"URL error: invalid domain character"};
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string{port}) > 65535) {
      return Error{"URL error: invalid port number"};
    }
  }
  out.host = std::string{host};
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string{port};
  out.host_header = std::string{authority};
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string{tail} : std::string{tail};
  return out;
}

AuthStep on_auth_frame(AuthStage stage, const AuthFrame& frame) {
  if (frame.kind == FrameKind::Ended) return Error{"connection closed during auth"};
  // Every frame counts while authenticating: control and binary payloads are
  // read as text like any message.
  if (!is_valid_utf8(frame.payload)) {
    return Error{beast::error_code{websocket::error::bad_frame_payload}.message()};
  }
  auto decoded = decode_server_message(frame.payload);
  if (!decoded) return Error{decoded.error().message()};
  const ServerMessage& m = decoded.value();
  if (const auto* fail = std::get_if<AuthFail>(&m)) {
    return Error{(stage == AuthStage::AwaitingChallenge ? "auth rejected: " : "auth failed: ") + fail->reason};
  }
  if (stage == AuthStage::AwaitingChallenge) {
    if (auto* c = std::get_if<Challenge>(&decoded.value())) return SignNonce{std::move(c->nonce)};
  } else if (std::holds_alternative<AuthOk>(m)) {
    return Authenticated{};
  }
  return Error{"unexpected message during auth"};
}

LoopAction on_text_frame(std::string_view text) {
  auto decoded = decode_server_message(text);
  if (!decoded) return SkipFrame{decoded.error().message()};
  if (auto* cmd = std::get_if<TallyCommand>(&decoded.value())) return RunCommand{std::move(*cmd)};
  return IgnoreMessage{};
}

Source pick_source(bool frame_ready, bool heartbeat_ready, bool coin) {
  if (frame_ready && heartbeat_ready) return coin ? Source::Connection : Source::Heartbeat;
  if (frame_ready) return Source::Connection;
  if (heartbeat_ready) return Source::Heartbeat;
  return Source::None;
}

std::chrono::steady_clock::time_point tick_due(std::chrono::steady_clock::time_point start,
                                               std::chrono::seconds period, std::uint64_t n) {
  return start + period * static_cast<std::int64_t>(n);
}

// --- A command_result in pieces ----------------------------------------------

std::size_t piece_end(std::string_view text, std::size_t start, std::size_t end) {
  if (end >= text.size()) return text.size();
  if (const std::size_t cut = json_string_cut(text, end); cut > start) return cut;
  // The piece would be empty: it runs to the first cut after its start
  // instead (a cut is never more than three bytes back).
  if (start + 4 >= text.size()) return text.size();
  return json_string_cut(text, start + 4);
}

ResultPieces::ResultPieces(const CommandResult& result, std::size_t piece_bytes)
    : result_(result),
      piece_bytes_(std::max<std::size_t>(piece_bytes, 1)),
      whole_(!result.result || result.error || result.result->raw_response.size() <= piece_bytes_) {}

bool ResultPieces::next(std::string& out) {
  if (whole_) {
    out = encode_client_message(result_);
    return true;
  }
  out.clear();
  const std::string_view answer = result_.result->raw_response;
  if (!started_) {
    CommandResultFrame frame = command_result_frame(result_.command_id, result_.status);
    out = std::move(frame.head);
    tail_ = std::move(frame.tail);
    started_ = true;
  }
  const std::size_t end = piece_end(answer, at_, std::min(answer.size(), at_ + piece_bytes_));
  append_json_string_body(out, answer.substr(at_, end - at_));
  at_ = end;
  if (at_ < answer.size()) return false;
  out += tail_;
  return true;
}

// --- The heartbeat channel -------------------------------------------------

HeartbeatChannel::Push HeartbeatChannel::try_push(std::string& text, std::function<void()> on_space) {
  std::function<void()> notify;
  {
    std::lock_guard lock{mu_};
    if (receiver_closed_) return Push::Closed;
    if (items_.size() >= capacity_) {
      on_space_ = std::move(on_space);
      return Push::Full;
    }
    items_.push_back(std::move(text));
    notify = on_item_;
  }
  if (notify) notify();
  return Push::Queued;
}

void HeartbeatChannel::close_sender() {
  std::function<void()> notify;
  {
    std::lock_guard lock{mu_};
    sender_closed_ = true;
    notify = on_item_;
  }
  if (notify) notify();
}

std::optional<std::string> HeartbeatChannel::try_pop() {
  std::function<void()> notify;
  std::optional<std::string> out;
  {
    std::lock_guard lock{mu_};
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
    notify = std::exchange(on_space_, nullptr);
  }
  if (notify) notify();
  return out;
}

bool HeartbeatChannel::ready() const {
  std::lock_guard lock{mu_};
  return !items_.empty();
}

bool HeartbeatChannel::sender_gone() const {
  std::lock_guard lock{mu_};
  return sender_closed_ && items_.empty();
}

void HeartbeatChannel::set_receiver_callback(std::function<void()> cb) {
  std::lock_guard lock{mu_};
  on_item_ = std::move(cb);
}

void HeartbeatChannel::close_receiver() {
  std::function<void()> notify;
  {
    std::lock_guard lock{mu_};
    receiver_closed_ = true;
    items_.clear();
    on_item_ = nullptr;
    notify = std::exchange(on_space_, nullptr);
  }
  if (notify) notify();
}

std::size_t HeartbeatChannel::size() const {
  std::lock_guard lock{mu_};
  return items_.size();
}

// --- TLS -------------------------------------------------------------------

namespace {

// Standard padded base64.
std::string base64_encode(const std::array<std::uint8_t, 64>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

std::size_t root_count(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  std::size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// A client context that trusts the operating system's root certificates.
Result<std::shared_ptr<ssl::context>> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  platform::add_system_roots(SSL_CTX_get_cert_store(native));
  if (root_count(native) == 0) {
    return Error{fmt::format("no native root CA certificates found (checked {})", platform::system_roots_description())};
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Server name and host name checking on one TLS connection.
beast::error_code prepare_tls(SSL* ssl, const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
    }
  }
  return {};
}

// --- One connection --------------------------------------------------------

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The peer ended the connection without a close frame.
bool is_end_of_stream(const beast::error_code& ec) {
  // A TLS peer that closes the socket without close_notify ends the stream
  // the same way a plain peer does with EOF.
  return ec == net::error::eof || ec == ssl::error::stream_truncated;
}

AuthFrame make_frame(FrameKind kind, std::string payload) {
  AuthFrame f;
  f.kind = kind;
  f.payload = std::move(payload);
  return f;
}

// Result of one read in the message loop.
struct ReadOutcome {
  beast::error_code ec;
  bool text = true;
  std::string data;
};

// State shared between the session coroutine and the completion handlers
// and notifications that wake it. Everything here lives on the session's
// single-threaded executor.
template <typename Ws>
struct Connection : std::enable_shared_from_this<Connection<Ws>> {
  template <typename... Args>
  explicit Connection(net::any_io_executor ex, Args&&... args) : ws(std::forward<Args>(args)...), wake(ex) {}

  Ws ws;
  net::steady_timer wake;
  beast::flat_buffer buffer;
  bool read_in_flight = false;
  std::optional<ReadOutcome> read_done;
  // Control frames seen while authenticating, in arrival order.
  std::deque<AuthFrame> auth_controls;
  // Once authenticated: what has been heard from the peer, and when.
  std::optional<LinkWatch> watch;

  void start_read() {
    read_in_flight = true;
    buffer.clear();
    read_part();
  }

  // A message is read piece by piece so that a large one arriving slowly
  // counts as signs of life all along, not only once it is complete.
  void read_part() {
    ws.async_read_some(buffer, 0, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (n > 0) self->heard();
      if (!ec && !self->ws.is_message_done()) {
        self->read_part();
        return;
      }
      self->read_in_flight = false;
      self->read_done = ReadOutcome{ec, self->ws.got_text(), beast::buffers_to_string(self->buffer.data())};
      self->wake.cancel();
    });
  }

  void heard() {
    if (watch) watch->heard(LinkWatch::Clock::now());
  }

  awaitable<void> wait(net::steady_timer::time_point until = net::steady_timer::time_point::max()) {
    beast::error_code ec;
    wake.expires_at(until);
    co_await wake.async_wait(net::redirect_error(use_awaitable, ec));
  }

  awaitable<beast::error_code> send_ping() {
    beast::error_code ec;
    co_await ws.async_ping({}, net::redirect_error(use_awaitable, ec));
    co_return ec;
  }

  // One command_result as one text message, in frames of a few MiB each
  // when its answer is large (see ResultPieces): the peer reads the same
  // message, and the connector never holds its whole text.
  awaitable<beast::error_code> send_result(const CommandResult& result) {
    beast::error_code ec;
    ws.text(true);
    ResultPieces pieces{result};
    std::string piece;
    for (bool last = false; !last && !ec;) {
      last = pieces.next(piece);
      co_await ws.async_write_some(last, net::buffer(piece), net::redirect_error(use_awaitable, ec));
    }
    co_return ec;
  }

  awaitable<beast::error_code> send_text(const std::string& text) {
    beast::error_code ec;
    ws.text(true);
    co_await ws.async_write(net::buffer(text), net::redirect_error(use_awaitable, ec));
    co_return ec;
  }

  // The next frame while authenticating: control frames count as messages.
  awaitable<AuthFrame> read_auth_frame() {
    for (;;) {
      if (!auth_controls.empty()) {
        AuthFrame f = std::move(auth_controls.front());
        auth_controls.pop_front();
        co_return f;
      }
      if (read_done) {
        ReadOutcome r = std::move(*read_done);
        read_done.reset();
        if (!r.ec) co_return make_frame(r.text ? FrameKind::Text : FrameKind::Binary, std::move(r.data));
        if (r.ec == websocket::error::closed) {
          const auto& reason = ws.reason().reason;
          co_return make_frame(FrameKind::Close, std::string(reason.data(), reason.size()));
        }
        if (is_end_of_stream(r.ec)) co_return make_frame(FrameKind::Ended, std::string{});
        // A read cut short so that a control frame could be handed out.
        if (r.ec == net::error::operation_aborted && !auth_controls.empty()) continue;
        throw beast::system_error{r.ec};
      }
      if (!read_in_flight) start_read();
      co_await wait();
    }
  }

  // While authenticating, a ping or pong ends the pending read so that its
  // payload is handled as the next message.
  void watch_controls() {
    ws.control_callback([self = this->weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
      auto me = self.lock();
      if (!me || kind == websocket::frame_type::close) return;
      me->auth_controls.push_back(
          AuthFrame{kind == websocket::frame_type::ping ? FrameKind::Ping : FrameKind::Pong, std::string{payload}});
      net::post(me->wake.get_executor(), [me] {
        if (me->read_in_flight) beast::get_lowest_layer(me->ws).socket().cancel();
      });
    });
  }

  void drop() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

std::string format_limit(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string silence_text(std::chrono::seconds silent) {
  return fmt::format("nothing heard from the cloud service for {} s, not even an answer to a ping: "
                     "the connection is taken for lost",
                     silent.count());
}

// The WebSocket layer refuses a message once its declared length passes the
// limit, before reading it, so only the limit itself is known.
std::string too_big_text(std::uint64_t limit) {
  return fmt::format("a message from the cloud service is larger than the read limit of {} bytes", limit);
}

template <typename Ws>
awaitable<Status> converse(std::shared_ptr<Connection<Ws>> conn, const CloudLinkHandles& h, const SessionEnv& env) {
  const auto& identity = *h.identity;
  const Config& config = *h.config;
  auto& ws = conn->ws;

  // Authentication, strictly in order.
  conn->watch_controls();
  std::string text = encode_client_message(Auth{identity.id(), identity.public_key_base64()});
  if (auto ec = co_await conn->send_text(text)) co_return Error{ec.message()};
  AuthStep step = on_auth_frame(AuthStage::AwaitingChallenge, co_await conn->read_auth_frame());
  if (auto* err = std::get_if<Error>(&step)) co_return *err;
  const auto bytes = challenge_bytes(std::get<SignNonce>(step).nonce);
  const auto signature = identity.sign(bytes);
  text = encode_client_message(ChallengeResponse{base64_encode(signature)});
  if (auto ec = co_await conn->send_text(text)) co_return Error{ec.message()};
  step = on_auth_frame(AuthStage::AwaitingVerdict, co_await conn->read_auth_frame());
  if (auto* err = std::get_if<Error>(&step)) co_return *err;

  // Authenticated: no more time limit, and control frames are the
  // WebSocket layer's business again (it answers pings with pongs); they
  // only count as signs of life.
  beast::get_lowest_layer(ws).expires_never();
  conn->watch.emplace(config.heartbeat_interval_secs, LinkWatch::Clock::now());
  ws.control_callback([weak = conn->weak_from_this()](websocket::frame_type, beast::string_view) {
    if (auto me = weak.lock()) me->heard();
  });
  conn->auth_controls.clear();
  log::info(TARGET_WSS, "authenticated successfully");
  h.status->set_authenticated();

  auto discovered = env.discover(config.tally_port);
  const bool online = discovered.ok();
  std::vector<CompanyInfo> companies = online ? std::move(discovered).value() : std::vector<CompanyInfo>{};
  h.status->set_discovery(online, companies);
  text = encode_client_message(Heartbeat{identity.id(), online, std::move(companies), 0});
  if (auto ec = co_await conn->send_text(text)) co_return Error{ec.message()};

  auto channel = std::make_shared<HeartbeatChannel>(HEARTBEAT_QUEUE_CAPACITY);
  const net::any_io_executor session_ex = conn->wake.get_executor();
  channel->set_receiver_callback([weak = std::weak_ptr<Connection<Ws>>(conn), session_ex] {
    net::post(session_ex, [weak] {
      if (auto c = weak.lock()) c->wake.cancel();
    });
  });
  // Dropping the receiving end, however the session ends, tells the
  // heartbeat loop to stop at its next attempt.
  struct ReceiverGuard {
    std::shared_ptr<HeartbeatChannel> ch;
    ~ReceiverGuard() { ch->close_receiver(); }
  } receiver_guard{channel};
  net::co_spawn(net::make_strand(env.workers),
                heartbeat_loop(identity.id(), h.status, channel, config.heartbeat_interval_secs, config.tally_port,
                               env.discover),
                net::detached);

  std::minstd_rand coin{std::random_device{}()};
  bool heartbeats_open = true;
  for (;;) {
    if (!conn->read_in_flight && !conn->read_done) conn->start_read();
    if (heartbeats_open && channel->sender_gone()) heartbeats_open = false;
    // A read that failed ends the session: its error is the one to report,
    // not the failure of a heartbeat written to a stream that is already closed.
    const bool read_failed = conn->read_done && conn->read_done->ec;
    const bool hb_ready = heartbeats_open && channel->ready() && !read_failed;
    const Source source = pick_source(conn->read_done.has_value(), hb_ready, (coin() & 1) != 0);
    beast::error_code send_ec;
    if (source == Source::None) {
      const auto now = LinkWatch::Clock::now();
      const LinkWatch::Step step = conn->watch->next(now);
      if (const auto* wait = std::get_if<LinkWatch::WaitUntil>(&step)) {
        co_await conn->wait(wait->when);
        continue;
      }
      if (const auto* dead = std::get_if<LinkWatch::Dead>(&step)) {
        h.status->set_disconnected();
        co_return Error{silence_text(dead->silent)};
      }
      conn->watch->pinged(now);
      send_ec = co_await conn->send_ping();
    } else if (source == Source::Heartbeat) {
      auto hb = channel->try_pop();
      if (!hb) continue;
      send_ec = co_await conn->send_text(*hb);
    }
    if (send_ec) {
      // The read in flight may be what closed the stream under the write (a
      // close frame, a message over the limit): its ending is the one to
      // report. It ends promptly on a closed stream; the deadline bounds it.
      if (conn->read_in_flight) {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds{5});
        while (!conn->read_done) co_await conn->wait();
      }
      if (!conn->read_done || !conn->read_done->ec) co_return Error{send_ec.message()};
    } else if (source != Source::Connection) {
      continue;
    }
    ReadOutcome r = std::move(*conn->read_done);
    conn->read_done.reset();
    if (r.ec == websocket::error::closed || is_end_of_stream(r.ec)) {
      log::info(TARGET_WSS, "WSS connection closed by server");
      h.status->set_disconnected();
      co_return Unit{};
    }
    if (r.ec == websocket::error::message_too_big) {
      h.status->set_disconnected();
      co_return Error{too_big_text(env.read_message_limit)};
    }
    if (r.ec) {
      h.status->set_disconnected();
      co_return Error{r.ec.message()};
    }
    if (!r.text) continue;  // binary frames carry nothing for the connector
    LoopAction action = on_text_frame(r.data);
    if (auto* run = std::get_if<RunCommand>(&action)) {
      // Blocking on purpose: commands run one at a time in arrival order,
      // and nothing else is read or sent until the result is out.
      const CommandResult result = env.execute(run->command, config.tally_port, h.store);
      if (auto ec = co_await conn->send_result(result)) co_return Error{ec.message()};
      // Nothing was read while the command ran: the silence starts now.
      conn->watch->resume(LinkWatch::Clock::now());
    } else if (auto* skip = std::get_if<SkipFrame>(&action)) {
      log::warn(TARGET_WSS, "failed to parse server message: {}", skip->error);
    } else {
      log::debug(TARGET_WSS, "ignoring non-command message");
    }
  }
}

// Opens the TCP connection that carries the session: to the cloud service
// itself, or to the proxy and through the tunnel it opens with CONNECT. The
// stream's deadline, set for the whole opening, covers the proxy exchange.
awaitable<Status> connect_transport(beast::tcp_stream& stream, const CloudUrl& url,
                                    const std::optional<ProxyServer>& proxy, const SessionEnv& env) {
  auto ex = stream.get_executor();
  beast::error_code ec;
  const std::string who = proxy ? proxy->display() : std::string{};
  // The deadline may strike at any step with the proxy; it is named as such.
  auto proxy_failed = [&](const beast::error_code& e, std::string_view doing) {
    if (e == beast::error::timeout) {
      return Error{fmt::format("no answer from proxy {} within {}", who, format_limit(env.auth_time_limit))};
    }
    return Error{fmt::format("proxy {}: {}: {}", who, doing, e.message())};
  };

  tcp::resolver resolver{ex};
  auto results = co_await resolver.async_resolve(proxy ? proxy->host : url.host, proxy ? proxy->port : url.port,
                                                 net::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy ? proxy_failed(ec, "cannot resolve its name") : Error{ec.message()};
  if (results.empty()) {
    co_return proxy ? Error{fmt::format("proxy {}: could not resolve to any address", who)}
                    : Error{"could not resolve to any address"};
  }
  co_await stream.async_connect(results, net::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy ? proxy_failed(ec, "cannot connect") : Error{ec.message()};
  // Results and heartbeats are small frames that should leave at once rather
  // than wait for the previous one's acknowledgement.
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (!proxy) co_return Unit{};

  const std::string request = connect_request(url.host, url.port, proxy->credentials);
  co_await net::async_write(stream, net::buffer(request), net::redirect_error(use_awaitable, ec));
  if (ec) co_return proxy_failed(ec, "sending the tunnel request failed");
  // One byte at a time: whatever follows the answer's header already belongs
  // to the tunnel, and the TLS and WebSocket layers read from the socket,
  // not from a buffer of ours.
  std::string received;
  char byte = 0;
  while (scan_proxy_answer(received) == AnswerScan::NeedMore) {
    co_await stream.async_read_some(net::buffer(&byte, 1), net::redirect_error(use_awaitable, ec));
    if (ec) co_return ec == beast::error::timeout ? proxy_failed(ec, "") : Error{tunnel_broken(*proxy, ec, received)};
    received.push_back(byte);
  }
  co_return tunnel_answer(*proxy, received);
}

template <typename Ws>
awaitable<Status> open_and_converse(std::shared_ptr<Connection<Ws>> conn, const CloudUrl& url,
                                    const CloudLinkHandles& h, const SessionEnv& env) {
  beast::error_code ec;
  auto proxy = proxy_for(h.config->cloud_proxy, url.tls, url.host);
  if (!proxy) co_return proxy.error();
  if (proxy.value()) log::info(TARGET_WSS, "connecting through proxy {}", proxy.value()->display());
  // Through a proxy, a failed handshake may be the proxy's doing as much as
  // the cloud service's. A timeout keeps its own text for run_on.
  auto failed = [&](const beast::error_code& e) {
    if (!proxy.value() || e == beast::error::timeout) return Error{e.message()};
    return Error{fmt::format("{} (through proxy {})", e.message(), proxy.value()->display())};
  };

  if (auto connected = co_await connect_transport(beast::get_lowest_layer(conn->ws), url, proxy.value(), env);
      !connected) {
    co_return connected.error();
  }
  // Heartbeats and results written into a path that died fail as soon as
  // the silence rules would end the session anyway, rather than after the
  // system's many minutes of retransmissions.
  platform::limit_unacknowledged_time(beast::get_lowest_layer(conn->ws).socket(),
                                      LinkWatch::longest_silence(h.config->heartbeat_interval_secs));
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (auto e = prepare_tls(conn->ws.next_layer().native_handle(), url.host)) co_return Error{e.message()};
    co_await conn->ws.next_layer().async_handshake(ssl::stream_base::client, net::redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec);
  }
  co_await conn->ws.async_handshake(url.host_header, url.target, net::redirect_error(use_awaitable, ec));
  if (ec) co_return failed(ec);
  // Messages are not cut into frames by the WebSocket layer: a message is
  // one frame, except a large command_result, which send_result writes as
  // frames of its own choosing.
  conn->ws.auto_fragment(false);
  conn->ws.read_message_max(env.read_message_limit);

  try {
    co_return co_await converse(conn, h, env);
  } catch (const beast::system_error& e) {
    if (e.code() == websocket::error::message_too_big) co_return Error{too_big_text(env.read_message_limit)};
    co_return Error{e.code().message()};
  }
}

// Runs one session on an already-built connection object and turns a
// deadline hit before authentication into its own error text.
template <typename Ws>
awaitable<Status> run_on(std::shared_ptr<Connection<Ws>> conn, const CloudUrl& url, const CloudLinkHandles& h,
                         const SessionEnv& env) {
  beast::get_lowest_layer(conn->ws).expires_after(env.auth_time_limit);
  Status outcome = co_await open_and_converse(conn, url, h, env);
  // The session ends without a closing handshake of its own.
  conn->drop();
  // The deadline is lifted at auth_ok, so a timeout can only mean that the
  // steps before it took too long.
  if (!outcome.ok() && outcome.error().message() == beast::error_code{beast::error::timeout}.message()) {
    co_return Error{"no authenticated session within " + format_limit(env.auth_time_limit) +
                    " (connect, TLS and WebSocket handshakes, authentication)"};
  }
  co_return outcome;
}

}  // namespace

SessionEnv product_env(net::any_io_executor workers) {
  SessionEnv env;
  env.workers = std::move(workers);
  env.discover = [](std::uint16_t port) { return tally::discover_companies(port); };
  env.execute = [](const TallyCommand& cmd, std::uint16_t port, const store::StoreHandle& store) {
    return execute_command(cmd, port, store);
  };
  return env;
}

awaitable<Status> run_session(const CloudLinkHandles& handles, const SessionEnv& env) {
  auto parsed = parse_cloud_url(handles.config->cloud_url);
  if (!parsed) co_return parsed.error();
  const CloudUrl url = std::move(parsed).value();
  auto ex = co_await net::this_coro::executor;
  if (!url.tls) {
    auto conn = std::make_shared<Connection<PlainWs>>(ex, ex);
    co_return co_await run_on(conn, url, handles, env);
  }
  auto tls = make_tls_context();
  if (!tls) co_return tls.error();
  auto conn = std::make_shared<Connection<TlsWs>>(ex, ex, *tls.value());
  // The context must outlive the stream that refers to it.
  auto keep = tls.value();
  Status outcome = co_await run_on(conn, url, handles, env);
  co_return outcome;
}

awaitable<void> heartbeat_loop(std::string connector_id, std::shared_ptr<SharedStatus> status,
                               std::shared_ptr<HeartbeatChannel> sender, std::uint64_t period_secs,
                               std::uint16_t tally_port, DiscoverFn discover) {
  // The loop owns the only sending end; whatever way it ends, the session
  // learns that no more heartbeats will come.
  struct SenderGuard {
    std::shared_ptr<HeartbeatChannel> ch;
    ~SenderGuard() { ch->close_sender(); }
  } guard{sender};
  if (period_secs == 0) co_return;  // a zero period cannot drive a timer
  const auto period = std::chrono::seconds{static_cast<std::int64_t>(std::min<std::uint64_t>(period_secs, 1u << 30))};

  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex);
  const auto start = std::chrono::steady_clock::now();
  beast::error_code ec;
  for (std::uint64_t n = 0;; ++n) {
    // Ticks fall on multiples of the period from the start; ticks missed
    // while held up come due at once, back to back, until caught up.
    timer->expires_at(tick_due(start, period, n));
    co_await timer->async_wait(net::redirect_error(use_awaitable, ec));

    auto discovered = discover(tally_port);
    const bool online = discovered.ok();
    std::vector<CompanyInfo> companies = online ? std::move(discovered).value() : std::vector<CompanyInfo>{};
    status->set_discovery(online, companies);
    std::string text = encode_client_message(Heartbeat{connector_id, online, std::move(companies), 0});

    for (;;) {
      // Wakes this coroutine (on its own strand, so the wake cannot run
      // before the wait below has started) once a slot frees up.
      auto space = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
      const auto pushed = sender->try_push(text, [space, ex] { net::post(ex, [space] { space->cancel(); }); });
      if (pushed == HeartbeatChannel::Push::Queued) break;
      if (pushed == HeartbeatChannel::Push::Closed) co_return;
      co_await space->async_wait(net::redirect_error(use_awaitable, ec));
    }
  }
}

}  // namespace vemra::cloud
