// The templates of the server's conversation over a WebSocket stream. Only
// the serve_*.cpp files include this, each to compile one part of it for one
// stream type: Beast's WebSocket and coroutine code for both types in one
// file takes minutes to compile.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "cloud-sim/server.hpp"

namespace vemra::cloud_sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// Carries one connection from handshake to end, as coroutines templated on the stream type.
// run_plain or run_tls does the handshakes and awaits converse, which plays out the plan and the
// authentication and, on success, hands over to run_authenticated. From there two coroutines share
// the stream and an Outbox: the session reads messages, while write_loop sends what deliver() has
// queued. Both hold shared pointers, so either may finish first. Errors before the session mostly
// travel as exceptions up to run_plain or run_tls, whereas the session and write_loop collect
// network errors in an error_code.
template <typename Ws>
awaitable<void> Server::run_plain(std::shared_ptr<Ws> ws, std::size_t n, std::string plan) {
  try {
    co_await ws->async_accept(use_awaitable);
    co_await converse(ws, n, plan);
  } catch (const std::exception& e) {
    emit({{"event", "disconnected"}, {"connection", n}, {"error", e.what()}});
  }
}

// The TLS handshake has to finish first, since the WebSocket upgrade request arrives inside the
// encrypted stream. An exception from either handshake or from converse ends up as one
// "disconnected" event.
template <typename Ws>
awaitable<void> Server::run_tls(std::shared_ptr<Ws> ws, std::size_t n, std::string plan) {
  try {
    co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
    co_await ws->async_accept(use_awaitable);
    co_await converse(ws, n, plan);
  } catch (const std::exception& e) {
    emit({{"event", "disconnected"}, {"connection", n}, {"error", e.what()}});
  }
}

// Ends the TCP connection without a WebSocket close frame or a TLS shutdown, so the peer sees a
// lost connection. get_lowest_layer reaches the socket through either stream type. Errors are
// ignored because the peer may already be gone.
template <typename Ws>
void Server::drop(Ws& ws) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

template <typename Ws>
awaitable<std::string> Server::read_text(Ws& ws) {
  beast::flat_buffer buf;
  co_await ws.async_read(buf, use_awaitable);
  co_return beast::buffers_to_string(buf.data());
}

// `text` is taken by value so that it lives in the coroutine's frame while the write is pending.
// Text mode is set again afterwards because the binary flag stays on the stream, and converse also
// writes to it directly.
template <typename Ws>
awaitable<void> Server::send(Ws& ws, std::string text, bool binary) {
  ws.binary(binary);
  co_await ws.async_write(net::buffer(text), use_awaitable);
  ws.text(true);
}

// The event is printed before the send, so it appears even if the peer has already left. A failed
// send throws to the caller, but an error while closing is dropped, since the outcome has been
// reported by then.
template <typename Ws>
awaitable<void> Server::end_auth(std::shared_ptr<Ws> ws, std::size_t n, std::string reason) {
  emit({{"event", "auth_failed"}, {"connection", n}, {"reason", reason}});
  co_await send(*ws, fail_text(reason));
  beast::error_code ec;
  co_await ws->async_close(websocket::close_code::policy_error, net::redirect_error(use_awaitable, ec));
}

// The order of the checks decides which plan wins: "hangup" and "reject" act before the
// registration lookup, so they apply to unlisted connectors too, while the other plans below need
// a listed id when --registered is set. "ok" has no branch of its own and simply falls through to
// the signature check. `plan` is a reference into the frame of run_plain or run_tls, which waits
// for this coroutine.
template <typename Ws>
awaitable<void> Server::converse(std::shared_ptr<Ws> ws, std::size_t n, const std::string& plan) {
  if (plan == "silent") {
    // Reads and discards until the peer goes away, never answering.
    for (;;) (void)co_await read_text(*ws);
  }
  // With exceptions turned off, text that isn't JSON gives a discarded value. is_object() is then
  // false, so id and pub become empty strings and the conversation goes on.
  const json auth = json::parse(co_await read_text(*ws), nullptr, false);
  const std::string id = auth.is_object() ? auth.value("connector_id", std::string{}) : std::string{};
  const std::string pub = auth.is_object() ? auth.value("pub_key", std::string{}) : std::string{};
  emit({{"event", "auth"}, {"connection", n}, {"connector_id", id}, {"pub_key", pub}});


  if (plan == "hangup") {
    drop(*ws);
    emit({{"event", "disconnected"}, {"connection", n}});
    co_return;
  }
  if (plan == "reject") {
    co_await end_auth(ws, n, reason_or("connector disabled"));
    co_return;
  }
  if (!opts_.registered.empty()) {
    // Read again at each connection: a registration made while the
    // simulator runs counts from the next one on, as the service's would.
    registered_ = load_registered(opts_.registered);
    const auto it = registered_.find(id);
    if (it == registered_.end() || it->second != pub) {
      co_await end_auth(ws, n, reason_or("unknown connector"));
      co_return;
    }
  }
  if (plan == "direct") {
    co_await send(*ws, auth_ok_text());
  } else if (plan == "ping") {
    co_await ws->async_ping({}, use_awaitable);
  } else if (plan == "garbage") {
    co_await ws->async_write(net::buffer(std::string{"this is not json"}), use_awaitable);
  } else if (plan == "closeframe") {
    co_await ws->async_close(websocket::close_code::normal, use_awaitable);
    emit({{"event", "disconnected"}, {"connection", n}});
    co_return;
  }
  // Whatever came first, the conversation goes on as usual; the
  // connector is expected to have given up by now for the odd plans.
  const std::string nonce = opts_.nonce.value_or(random_hex(32));
  co_await send(*ws, challenge_text(nonce), plan == "binary");
  const json response = json::parse(co_await read_text(*ws), nullptr, false);
  const std::string sig = response.is_object() ? response.value("signature", std::string{}) : std::string{};
  if (plan == "fail") {
    co_await end_auth(ws, n, reason_or("signature rejected"));
    co_return;
  }
  if (plan == "twice") {
    // This second nonce is random even when --nonce fixes the first one.
    co_await send(*ws, challenge_text(random_hex(32)));
    co_await read_text(*ws);  // the connector hangs up here
    co_return;
  }
  if (!verify_ed25519(pub, signed_bytes(nonce), sig)) {
    co_await end_auth(ws, n, reason_or("invalid signature"));
    co_return;
  }
  co_await send(*ws, auth_ok_text());
  emit({{"event", "authenticated"}, {"connection", n}, {"connector_id", id}});

  if (plan == "close") {
    co_await ws->async_close(websocket::close_code::normal, use_awaitable);
    emit({{"event", "disconnected"}, {"connection", n}});
    co_return;
  }
  if (plan == "drop") {
    drop(*ws);
    emit({{"event", "disconnected"}, {"connection", n}});
    co_return;
  }
  co_await run_authenticated(ws, n, nonce);
}

// Making this box current redirects newly queued lines here, even if an older session is still
// open. deliver() runs before write_loop starts, so lines held so far are already in the box at
// its first pass. The loop then reads until an error, which includes the peer's normal close, and
// closes the box to stop the writer.
template <typename Ws>
awaitable<void> Server::run_authenticated(std::shared_ptr<Ws> ws, std::size_t n, std::string nonce) {
  auto box = std::make_shared<Outbox>();
  box->connection = n;
  box->wake = std::make_unique<net::steady_timer>(ioc_);
  current_ = box;
  deliver();
  // Beast calls this from within a read, so pongs are noticed only while the loop below keeps
  // reading.
  ws->control_callback([n](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      emit({{"event", "pong"}, {"connection", n}, {"payload", std::string{payload}}});
  });
  net::co_spawn(ioc_, write_loop(ws, box), net::detached);
  beast::flat_buffer buf;
  beast::error_code ec;
  // 1 << 30 is 1 GiB. Beast's default limit is far lower and would make the read of a larger
  // message fail.
  if (opts_.digest) ws->read_message_max(1ull << 30);
  for (;;) {
    // Reads append to the buffer, so without this the previous message would stand in front of the
    // next.
    buf.clear();
    if (opts_.digest) {
      auto digested = co_await read_digested(*ws, buf, ec);
      if (ec) break;
      if (digested) {
        emit(*digested);
        // operator[] on a non-const object would insert a null for a missing key, hence the
        // contains() test.
        if (digested->contains("command_id")) answered(*box, (*digested)["command_id"]);
        continue;
      }
      // Short: the message is in `buf`, handled as usual.
    } else {
      co_await ws->async_read(buf, net::redirect_error(use_awaitable, ec));
    }
    if (ec) break;
    const std::string text = beast::buffers_to_string(buf.data());
    if (!ws->got_text()) {
      emit({{"event", "binary"}, {"connection", n}, {"payload", text}});
      continue;
    }
    const json j = json::parse(text, nullptr, false);
    if (j.is_object() && (j.value("type", "") == "heartbeat" || j.value("type", "") == "command_result")) {
      // Printed from the received text and not from `j`, so key order and spacing stay as the
      // connector sent them.
      emit_raw(text);
      if (j.value("type", "") == "command_result" && j.contains("command_id") && j["command_id"].is_string()) {
        answered(*box, j["command_id"]);
      }
    } else {
      emit({{"event", "text"}, {"connection", n}, {"text", text}});
    }
  }
  // Set before notify(), because write_loop tests `closed` when it wakes.
  box->closed = true;
  box->notify();
  // A newer connection may have taken over by now, and its box must stay current.
  if (current_ == box) current_.reset();
  emit({{"event", "disconnected"}, {"connection", n}, {"error", ec.message()}});
}

// Returns nothing both on an error and for a message left in `whole`, so the caller has to test
// `ec` first. Otherwise the result is an event built from the message's first bytes, its length
// and its hash.
template <typename Ws>
awaitable<std::optional<json>> Server::read_digested(Ws& ws, beast::flat_buffer& whole, beast::error_code& ec) {
  // The hash lives on the heap, outside the coroutine's frame.
  auto sha = std::make_shared<Sha256>();
  std::uint64_t total = 0;
  std::string head;
  beast::flat_buffer piece;
  // Chosen by the bytes received before this read. With 60000 so far the next piece still goes to
  // `whole`; from 65536 on it goes to `piece`, which is emptied each time to keep memory use
  // small.
  do {
    // Pieces of a long message go through `piece`; a short one stays whole.
    beast::flat_buffer& into = total < DIGEST_WHOLE ? whole : piece;
    piece.clear();
    const std::size_t n = co_await ws.async_read_some(into, 1 << 20, net::redirect_error(use_awaitable, ec));
    if (ec) co_return std::nullopt;
    total += n;
    if (&into == &piece) {
      if (whole.size() != 0) {
        // The message just outgrew the whole-message size: the kept part
        // is hashed first and its start named.
        head = beast::buffers_to_string(whole.data());
        sha->add(head);
        // The start is hashed in full before it is cut to at most 512 bytes, so the cut doesn't
        // affect the hash.
        head.resize(std::min<std::size_t>(head.size(), 512));
        whole.clear();
      }
      // A flat buffer's bytes are one range: hashed where they lie.
      const auto bytes = piece.data();
      sha->add({static_cast<const char*>(bytes.data()), bytes.size()});
    }
  } while (!ws.is_message_done());
  // Equal sizes mean that `piece` was never used, which also holds for an empty message (0 and 0).
  // Once hashing has begun `whole` is empty while total is at least 65536.
  if (whole.size() == total) co_return std::nullopt;
  co_return digest_event(head, total, sha->hex());
}

// Sends one item at a time, since Beast allows a single pending write per stream. A network error
// ends the loop quietly; the session's read meets the lost connection itself and reports it.
template <typename Ws>
awaitable<void> Server::write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> box) {
  beast::error_code ec;
  while (!box->closed) {
    if (box->items.empty()) {
      // The timer never expires by itself and serves only as a signal. Being woken shows up as an
      // error in `ec`, and `continue` skips the check at the bottom that would otherwise end the
      // loop.
      box->wake->expires_at(net::steady_timer::time_point::max());
      co_await box->wake->async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    // Moved out of the queue first, because the write reads from item.data while suspended and the
    // queue may change in the meantime.
    Outgoing item = std::move(box->items.front());
    box->items.pop_front();
    switch (item.kind) {
      case Outgoing::Text:
        ws->text(true);
        co_await ws->async_write(net::buffer(item.data), net::redirect_error(use_awaitable, ec));
        break;
      case Outgoing::Binary:
        ws->binary(true);
        co_await ws->async_write(net::buffer(item.data), net::redirect_error(use_awaitable, ec));
        ws->text(true);
        break;
      case Outgoing::Ping:
        co_await ws->async_ping(websocket::ping_data{item.data}, net::redirect_error(use_awaitable, ec));
        break;
      case Outgoing::Challenge:
        ws->text(true);
        item.data = challenge_text(random_hex(32));
        co_await ws->async_write(net::buffer(item.data), net::redirect_error(use_awaitable, ec));
        break;
      case Outgoing::Close:
        co_await ws->async_close(websocket::close_reason{websocket::close_code::normal, item.data},
                                 net::redirect_error(use_awaitable, ec));
        co_return;
      case Outgoing::Drop:
        drop(*ws);
        co_return;
      case Outgoing::Sleep: {
        // Waiting inside the loop holds back the items behind this one, while the session goes on
        // reading.
        net::steady_timer t{ioc_, std::chrono::milliseconds{item.ms}};
        co_await t.async_wait(net::redirect_error(use_awaitable, ec));
        break;
      }
    }
    if (ec) co_return;
  }
}

// The stream types the server speaks over.
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Each stream type's conversation is compiled in four files, as one file
// holding all of it takes minutes: the handshakes (serve_*.cpp), the reading
// and sending of one message (serve_*_messages.cpp), the authentication with
// what each plan does (serve_*_auth.cpp) and the authenticated session
// (serve_*_session.cpp).
extern template awaitable<std::string> Server::read_text(PlainWs&);
// `extern` keeps files that include this header from instantiating the function themselves. Each
// declaration in this group needs an explicit instantiation with the same signature in one source
// file, or linking fails. Helpers such as end_auth and write_loop aren't listed, as they are
// compiled along with the function that uses them.
extern template awaitable<std::string> Server::read_text(TlsWs&);
extern template awaitable<void> Server::send(PlainWs&, std::string, bool);
extern template awaitable<void> Server::send(TlsWs&, std::string, bool);
extern template awaitable<void> Server::converse(std::shared_ptr<PlainWs>, std::size_t, const std::string&);
extern template awaitable<void> Server::converse(std::shared_ptr<TlsWs>, std::size_t, const std::string&);
extern template awaitable<void> Server::run_authenticated(std::shared_ptr<PlainWs>, std::size_t, std::string);
extern template awaitable<void> Server::run_authenticated(std::shared_ptr<TlsWs>, std::size_t, std::string);

}  // namespace vemra::cloud_sim
