// The cloud session's pure steps, the heartbeat channel and its loop, and
// the choice of stream for a session (the steps over a connection are in
// session_loop.hpp).
#include "cloud/wss.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/text.hpp"
#include "tally/discovery.hpp"
#include "cloud/authority.hpp"
#include "cloud/execute.hpp"
#include "cloud/session.hpp"

namespace vemra::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;
using net::use_awaitable;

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
  if (frame.kind == FrameKind::Ended) return Error{ErrorKind::ClosedByPeer, "connection closed during auth"};
  // Every frame counts while authenticating: control and binary payloads are
  // read as text like any message.
  if (!is_valid_utf8(frame.payload)) {
    return Error{ErrorKind::Protocol, beast::error_code{websocket::error::bad_frame_payload}.message()};
  }
  auto decoded = decode_server_message(frame.payload);
  if (!decoded) return Error{ErrorKind::Protocol, decoded.error().message()};
  const ServerMessage& m = decoded.value();
  if (const auto* fail = std::get_if<AuthFail>(&m)) {
    return Error{ErrorKind::Refused,
                 (stage == AuthStage::AwaitingChallenge ? "auth rejected: " : "auth failed: ") + fail->reason};
  }
  if (stage == AuthStage::AwaitingChallenge) {
    if (auto* c = std::get_if<Challenge>(&decoded.value())) return SignNonce{std::move(c->nonce)};
  } else if (std::holds_alternative<AuthOk>(m)) {
    return Authenticated{};
  }
  return Error{ErrorKind::Protocol, "unexpected message during auth"};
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

// Standard padded base64.
std::string base64_signature(const std::array<std::uint8_t, 64>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  return out;
}

std::string silence_text(std::chrono::seconds silent) {
  return fmt::format("nothing heard from the cloud service for {} s, not even an answer to a ping: "
                     "the connection is taken for lost",
                     silent.count());
}

SessionEnv product_env(net::any_io_executor workers) {
  SessionEnv env;
  env.workers = std::move(workers);
  env.discover = [](std::uint16_t port) { return tally::async_discover_companies(port); };
  env.execute = [](const TallyCommand& cmd, std::uint16_t port, const store::StoreHandle& store) {
    return execute_command(cmd, port, store);
  };
  return env;
}

awaitable<Status> run_session(const CloudLinkHandles& handles, const SessionEnv& env) {
  auto parsed = parse_cloud_url(handles.config->cloud_url);
  if (!parsed) co_return parsed.error();
  const CloudUrl url = std::move(parsed).value();
  if (!url.tls) co_return co_await run_plain_session(url, handles, env);
  co_return co_await run_tls_session(url, handles, env);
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

    auto discovered = co_await discover(tally_port);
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
