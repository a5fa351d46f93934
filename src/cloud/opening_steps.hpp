// The opening's steps over one kind of stream. Included only by
// opening_plain.cpp and opening_tls.cpp, where each is compiled once.
#pragma once

#include <string>
#include <type_traits>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/auth_steps.hpp"
#include "cloud/link_error.hpp"
#include "cloud/opening.hpp"
#include "net/tls.hpp"
#include "platform/tcp_options.hpp"

namespace vemra::cloud {

template <typename Ws>
boost::asio::awaitable<Status> Opening<Ws>::open(Connection<Ws>& conn, const CloudUrl& url,
                                                 const std::optional<net::ProxyServer>& proxy,
                                                 const OpeningOptions& o) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  beast::error_code ec;
  const std::chrono::steady_clock::duration limit = o.limits.named;
  net::StepEnd end;
  // Through a proxy, a failed handshake may be the proxy's doing as much as
  // the cloud service's; the opening's deadline is named as itself.
  auto failed = [&](std::string_view step, const beast::error_code& e) {
    Error error = !proxy || e == beast::error::timeout
                      ? opening_error(e, limit)
                      : Error{kind_of(e), fmt::format("{} (through proxy {})", e.message(), proxy->display())};
    end.ec = e;
    end.error = &error;
    net::step_ended(o.observer, step, end);
    return error;
  };

  // Named rather than a temporary inside the co_await: GCC 12 destroys
  // such temporaries twice.
  const net::DirectFailure direct_failed = [limit](const beast::error_code& e) { return opening_error(e, limit); };
  if (auto connected = co_await net::connect_transport(conn.transport(), url, proxy, o.limits, direct_failed, o.observer);
      !connected) {
    co_return connected.error();
  }
  // Heartbeats and results written into a path that died fail as soon as
  // the silence rules would end the session anyway, rather than after the
  // system's many minutes of retransmissions.
  if (o.unacknowledged_limit) platform::limit_unacknowledged_time(conn.transport().socket(), *o.unacknowledged_limit);
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    net::step_started(o.observer, STEP_TLS_SETUP);
    if (auto e = net::prepare_tls(conn.stream().next_layer().native_handle(), url.host)) {
      Error error = link_error(e);
      end.ec = e;
      end.error = &error;
      net::step_ended(o.observer, STEP_TLS_SETUP, end);
      co_return error;
    }
    net::step_ended(o.observer, STEP_TLS_SETUP, end);
    net::step_started(o.observer, STEP_TLS);
    o.limits.arm(conn.transport());
    co_await conn.stream().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed(STEP_TLS, ec);
    net::step_ended(o.observer, STEP_TLS, end);
  }
  net::step_started(o.observer, STEP_UPGRADE);
  o.limits.arm(conn.transport());
  // The handshake fills `answer` only when an answer was read: a fresh one
  // says "200 OK", so it starts with no status, and a service that sent
  // nothing is not reported as having answered.
  beast::websocket::response_type answer;
  answer.result(0);
  co_await conn.stream().async_handshake(answer, url.host_header, url.target,
                                         asio::redirect_error(asio::use_awaitable, ec));
  end.status = answer.result_int();
  if (end.status != 0) end.reason = std::string{answer.reason()};
  if (const auto date = answer.find(beast::http::field::date); date != answer.end()) {
    end.date = std::string{date->value()};
  }
  if (ec) co_return failed(STEP_UPGRADE, ec);
  net::step_ended(o.observer, STEP_UPGRADE, end);
  // Messages are not cut into frames by the WebSocket layer: a message is
  // one frame, except a large command_result, which send_result writes as
  // frames of its own choosing.
  conn.stream().auto_fragment(false);
  conn.stream().read_message_max(o.read_message_limit);
  co_return Unit{};
}

template <typename Ws>
boost::asio::awaitable<Status> Opening<Ws>::exchange(Connection<Ws>& conn, const identity::ConnectorIdentity& identity,
                                                     const OpeningOptions& o) {
  conn.watch_controls();
  // Texts and frames are named rather than left as temporaries inside the
  // co_await expressions: GCC 12 destroys such temporaries twice.
  std::string text = encode_client_message(Auth{identity.id(), identity.public_key_base64()});
  if (auto ec = co_await conn.send_text(text)) co_return opening_error(ec, o.limits.named);
  AuthFrame frame = co_await conn.read_auth_frame();
  AuthStep step = on_auth_frame(AuthStage::AwaitingChallenge, frame);
  if (auto* err = std::get_if<Error>(&step)) co_return *err;
  const auto signature = identity.sign(challenge_bytes(std::get<SignNonce>(step).nonce));
  text = encode_client_message(ChallengeResponse{base64_signature(signature)});
  if (auto ec = co_await conn.send_text(text)) co_return opening_error(ec, o.limits.named);
  frame = co_await conn.read_auth_frame();
  step = on_auth_frame(AuthStage::AwaitingVerdict, frame);
  if (auto* err = std::get_if<Error>(&step)) co_return *err;
  co_return Unit{};
}

template <typename Ws>
boost::asio::awaitable<Status> Opening<Ws>::authenticate(Connection<Ws>& conn,
                                                         const identity::ConnectorIdentity& identity,
                                                         const OpeningOptions& o) {
  net::step_started(o.observer, STEP_AUTHENTICATE);
  o.limits.arm(conn.transport());
  Status outcome = Unit{};
  try {
    outcome = co_await exchange(conn, identity, o);
  } catch (const boost::beast::system_error& e) {
    outcome = e.code() == boost::beast::websocket::error::message_too_big ? message_too_big(o.read_message_limit)
                                                                           : opening_error(e.code(), o.limits.named);
  }
  net::StepEnd end;
  if (!outcome) end.error = &outcome.error();
  net::step_ended(o.observer, STEP_AUTHENTICATE, end);
  co_return outcome;
}

}  // namespace vemra::cloud
