// The session's steps over one connection: its opening (opening.hpp),
// then the loop that takes the next event (a message, a heartbeat due, a
// ping due, a dead link, the connection's end) and handles it. Included by
// the file of each kind of stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/connection.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/link_error.hpp"
#include "cloud/opening.hpp"
#include "cloud/wss.hpp"
#include "log/log.hpp"
#include "net/proxy.hpp"

namespace vemra::cloud {

std::string silence_text(std::chrono::seconds silent);

// The authenticated session: the first heartbeat, then one event at a time
// until the connection ends. Commands run one at a time in arrival order.
template <typename Ws>
class SessionLoop {
 public:
  SessionLoop(std::shared_ptr<Connection<Ws>> conn, const CloudLinkHandles& h, const SessionEnv& env)
      : conn_(std::move(conn)), h_(h), env_(env), coin_(std::random_device{}()) {}
  // Dropping the receiving end, however the session ends, tells the
  // heartbeat loop to stop at its next attempt.
  ~SessionLoop() {
    if (channel_) channel_->close_receiver();
  }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  boost::asio::awaitable<Status> run() {
    if (auto sent = co_await send_first_heartbeat(); !sent) co_return sent;
    start_heartbeats();
    for (;;) {
      Event event = co_await next_event();
      std::optional<Status> end;
      if (auto* m = std::get_if<Message>(&event)) {
        end = co_await on_message(*m);
      } else if (auto* hb = std::get_if<HeartbeatDue>(&event)) {
        end = co_await on_sent(co_await conn_->send_text(hb->text));
      } else if (std::holds_alternative<PingDue>(event)) {
        conn_->link().pinged(LinkWatch::Clock::now());
        end = co_await on_sent(co_await conn_->send_ping());
      } else if (auto* dead = std::get_if<LinkDead>(&event)) {
        end = on_dead(dead->silent);
      } else {
        end = on_closed(std::get<Closed>(event).ec);
      }
      if (end) co_return *end;
    }
  }

 private:
  struct Message {
    bool text = true;
    std::string data;
  };
  struct HeartbeatDue {
    std::string text;
  };
  struct PingDue {};
  struct LinkDead {
    std::chrono::seconds silent;
  };
  struct Closed {
    boost::beast::error_code ec;
  };
  using Event = std::variant<Message, HeartbeatDue, PingDue, LinkDead, Closed>;

  boost::asio::awaitable<Status> send_first_heartbeat() {
    auto discovered = co_await env_.discover(h_.config->tally_port);
    const bool online = discovered.ok();
    std::vector<CompanyInfo> companies = online ? std::move(discovered).value() : std::vector<CompanyInfo>{};
    h_.status->set_discovery(online, companies);
    const std::string text = encode_client_message(Heartbeat{h_.identity->id(), online, std::move(companies), 0});
    if (auto ec = co_await conn_->send_text(text)) co_return link_error(ec);
    co_return Unit{};
  }

  void start_heartbeats() {
    namespace asio = boost::asio;
    channel_ = std::make_shared<HeartbeatChannel>(HEARTBEAT_QUEUE_CAPACITY);
    channel_->set_receiver_callback([weak = std::weak_ptr<Connection<Ws>>(conn_), ex = conn_->executor()] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock()) c->wake_up();
      });
    });
    asio::co_spawn(asio::make_strand(env_.workers),
                  heartbeat_loop(h_.identity->id(), h_.status, channel_, h_.config->heartbeat_interval_secs,
                                 h_.config->tally_port, env_.discover),
                  asio::detached);
  }

  // Waits for whichever comes first; a message and a queued heartbeat that
  // are both ready are served in random order, so neither starves the other.
  boost::asio::awaitable<Event> next_event() {
    for (;;) {
      conn_->keep_reading();
      if (heartbeats_open_ && channel_->sender_gone()) heartbeats_open_ = false;
      // A read that failed ends the session: its error is the one to report,
      // not the failure of a heartbeat written to a stream that is already
      // closed.
      const bool heartbeat_ready = heartbeats_open_ && channel_->ready() && !conn_->read_failed();
      const Source source = pick_source(conn_->has_read(), heartbeat_ready, (coin_() & 1) != 0);
      if (source == Source::Connection) {
        ReadOutcome r = conn_->take_read();
        if (r.ec) co_return Closed{r.ec};
        co_return Message{r.text, std::move(r.data)};
      }
      if (source == Source::Heartbeat) {
        if (auto text = channel_->try_pop()) co_return HeartbeatDue{std::move(*text)};
        continue;
      }
      const LinkWatch::Step step = conn_->link().next(LinkWatch::Clock::now());
      if (const auto* wait = std::get_if<LinkWatch::WaitUntil>(&step)) {
        co_await conn_->wait(wait->when);
        continue;
      }
      if (const auto* dead = std::get_if<LinkWatch::Dead>(&step)) co_return LinkDead{dead->silent};
      co_return PingDue{};
    }
  }

  boost::asio::awaitable<std::optional<Status>> on_message(const Message& m) {
    if (!m.text) co_return std::nullopt;  // binary frames carry nothing for the connector
    LoopAction action = on_text_frame(m.data);
    if (auto* run = std::get_if<RunCommand>(&action)) {
      // Awaited in place: commands run one at a time in arrival order, and
      // no frame is read and nothing else is sent until the result is out
      // (no read is in flight now, and the loop asks for the next event only
      // after this).
      CommandResult result;
      {
        const CommandActivity::Running running{h_.activity.get()};
        result = co_await env_.execute(run->command, h_.config->tally_port, h_.store);
      }
      if (auto ec = co_await conn_->send_result(result)) co_return link_error(ec);
      // Nothing was read while the command ran: the silence starts now.
      conn_->link().resume(LinkWatch::Clock::now());
    } else if (auto* skip = std::get_if<SkipFrame>(&action)) {
      log::warn(log::TARGET_WSS, "failed to parse server message: {}", skip->error);
    } else {
      log::debug(log::TARGET_WSS, "ignoring non-command message");
    }
    co_return std::nullopt;
  }

  // After a heartbeat or a ping was written. When the write failed, the read
  // in flight may be what closed the stream under it (a close frame, a
  // message over the limit): that ending is the one to report. It ends
  // promptly on a closed stream; a short deadline bounds it, and a read cut
  // off by that deadline says nothing, so the write's error is reported.
  boost::asio::awaitable<std::optional<Status>> on_sent(boost::beast::error_code send_ec) {
    if (!send_ec) co_return std::nullopt;
    if (conn_->reading()) {
      conn_->transport().expires_after(std::chrono::seconds{5});
      while (!conn_->has_read()) co_await conn_->wait();
    }
    if (!conn_->read_failed()) co_return link_error(send_ec);
    const ReadOutcome r = conn_->take_read();
    if (r.ec == boost::beast::error::timeout) co_return link_error(send_ec);
    co_return on_closed(r.ec);
  }

  Status on_dead(std::chrono::seconds silent) {
    h_.status->set_disconnected();
    return Error{ErrorKind::TimedOut, silence_text(silent)};
  }

  Status on_closed(const boost::beast::error_code& ec) {
    if (ec == boost::beast::websocket::error::closed || is_end_of_stream(ec)) {
      log::info(log::TARGET_WSS, "WSS connection closed by server");
      h_.status->set_disconnected();
      return Unit{};
    }
    h_.status->set_disconnected();
    if (ec == boost::beast::websocket::error::message_too_big) return message_too_big(env_.read_message_limit);
    return link_error(ec);
  }

  std::shared_ptr<Connection<Ws>> conn_;
  const CloudLinkHandles& h_;
  const SessionEnv& env_;
  std::shared_ptr<HeartbeatChannel> channel_;
  std::minstd_rand coin_;
  bool heartbeats_open_ = true;
};

// Connects, secures and upgrades the connection, authenticates, then runs
// the session loop until the connection ends.
template <typename Ws>
boost::asio::awaitable<Status> open_and_converse(std::shared_ptr<Connection<Ws>> conn, const CloudUrl& url,
                                                 const CloudLinkHandles& h, const SessionEnv& env,
                                                 const net::Deadlines& limits) {
  auto proxy = net::proxy_for(h.config->cloud_proxy, url.tls, url.host);
  if (!proxy) co_return proxy.error();
  if (proxy.value()) log::info(log::TARGET_WSS, "connecting through proxy {}", proxy.value()->display());
  OpeningOptions options;
  options.limits = limits;
  options.unacknowledged_limit = LinkWatch::longest_silence(h.config->heartbeat_interval_secs);
  options.read_message_limit = env.read_message_limit;
  if (auto opened = co_await Opening<Ws>::open(*conn, url, proxy.value(), options); !opened) co_return opened;
  if (auto authenticated = co_await Opening<Ws>::authenticate(*conn, *h.identity, options); !authenticated) {
    co_return authenticated;
  }
  conn->watch_link(h.config->heartbeat_interval_secs);
  log::info(log::TARGET_WSS, "authenticated successfully");
  h.status->set_authenticated();

  SessionLoop<Ws> loop{conn, h, env};
  co_return co_await loop.run();
}

// Runs one session on an already-built connection object, within the
// opening's deadline until authenticated.
template <typename Ws>
boost::asio::awaitable<Status> run_on(std::shared_ptr<Connection<Ws>> conn, const CloudUrl& url,
                                      const CloudLinkHandles& h, const SessionEnv& env) {
  net::Deadlines limits;
  limits.ends = net::Clock::now() + env.auth_time_limit;
  limits.named = env.auth_time_limit;
  limits.arm(conn->transport());
  Status outcome = co_await open_and_converse(conn, url, h, env, limits);
  // The session ends without a closing handshake of its own.
  conn->drop();
  co_return outcome;
}

}  // namespace vemra::cloud
