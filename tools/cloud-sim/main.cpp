// cloud-sim: a development stand-in for the cloud service. It accepts
// connector sessions over ws (or wss with a certificate), runs the
// challenge-response authentication with real Ed25519 verification, prints
// what the connector sends as JSON lines, and sends commands and scripted
// frames read as lines from a file or standard input, optionally sending
// every command without a result again on each new connection.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using net::awaitable;
using net::use_awaitable;

namespace {

constexpr const char* k_help = R"(usage: cloud-sim [options]

Listens on 127.0.0.1 for connector sessions and prints, one JSON line each on
standard output: {"event":"listening","port":N,"scheme":"ws"|"wss"} first,
then every heartbeat and command_result exactly as received, and events
{"event":...} for connections, authentication outcomes, pongs, binary frames
and ends of connections. Diagnostics go to standard error.

Options:
  --port N            port to listen on (default 0: any free port)
  --cert FILE         PEM certificate chain; with --key, serve wss instead of ws
  --key FILE          PEM private key for --cert
  --registered FILE   registered connectors, one "connector_id pub_key" pair a
                      line: the id as in connector.id, a space, and the public
                      key in standard base64 (44 characters, the pub_key the
                      connector sends; `base64 -w0 connector.pub` gives it).
                      An id not listed, or listed with another key, is
                      answered with auth_fail "unknown connector"; without
                      this option every connector is accepted
  --commands FILE     lines to send after authentication ("-" = standard
                      input, the default); see below
  --follow            keep reading the --commands file as it grows, like
                      `tail -f`, so a test can append lines to it while the
                      simulator runs
  --plan P1,P2,...    how to treat the 1st, 2nd, ... connection (the last entry
                      applies to every later one; default ok):
                        ok        challenge, verify the signature, auth_ok (or
                                  auth_fail "invalid signature")
                        close     ok, then close cleanly with a close frame
                        drop      ok, then drop the TCP connection
                        reject    answer auth with auth_fail
                        fail      send the challenge, then auth_fail whatever
                                  the signature
                        direct    answer auth with auth_ok, no challenge
                        twice     answer the challenge_response with a second
                                  challenge
                        ping      send a ping (empty payload) before the
                                  challenge
                        garbage   send a non-JSON text before the challenge
                        binary    send the challenge as a binary frame
                        closeframe  send a close frame instead of the challenge
                        hangup    drop the TCP connection after the auth message
                        silent    accept the WebSocket and never answer
                        refuse    drop the TCP connection before the WebSocket
                                  handshake
  --nonce TEXT        send this nonce instead of 32 random bytes in hex
  --reason TEXT       reason text of auth_fail (default depends on the case)
  --redeliver N       act as a cloud that re-delivers: tally_command lines are
                      kept until a command_result with their command_id comes
                      back; every authenticated connection is sent, in order,
                      each kept command that has no result yet, with at most
                      N of them unanswered at a time, and each sending prints
                      {"event":"delivered","connection":C,"command_id":ID}
  --digest            print each command_result larger than 64 KiB as
                      {"event":"command_result","command_id":ID,"status":S,
                      "bytes":N,"sha256":HEX} instead of its text; such a
                      message is read piece by piece and never held whole,
                      so results of hundreds of MB can be received (the
                      read limit is raised to 1 GiB) and checked
  --help              this text

Lines of --commands are queued and sent, in order, to the most recently
authenticated connection (held until one exists). A line holding a JSON object
with the key "sim" is a directive:
  {"sim":"ping","payload":"x"}     send a ping frame
  {"sim":"binary","payload":"x"}   send a binary frame
  {"sim":"challenge"}              send a fresh challenge
  {"sim":"close","reason":"x"}     close cleanly with a close frame
  {"sim":"drop"}                   drop the TCP connection
  {"sim":"sleep","ms":N}           wait before the next line
Any other non-empty line (a tally_command, or garbage) is sent verbatim as a
text frame.

Example: start it, then point a connector at it with config.toml in the
connector's data directory (legacy_https off keeps port 9100 free):

  cloud-sim --port 8765 --commands commands.txt
  # config.toml
  cloud_url = "ws://127.0.0.1:8765/ws/connector"
  legacy_https = false

with commands.txt holding, for example:

  {"type":"tally_command","command_id":"c1","action":"list","company":"Alpha","xml":"<ENVELOPE/>","idempotency_key":"k1"}
  {"sim":"sleep","ms":1000}
  {"sim":"close","reason":"bye"}
)";

// SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// What --digest prints for a long message starting with `head`.
json digest_event(const std::string& head, std::uint64_t bytes, const std::string& sha256) {
  json j{{"event", "command_result"}, {"bytes", bytes}, {"sha256", sha256}};
  // A command_result starts with its type, command id and status.
  static const std::regex start{R"re(^\{"type":"command_result","command_id":"([^"\\]*)","status":"([^"\\]*)")re"};
  std::smatch m;
  if (std::regex_search(head, m, start)) {
    j["command_id"] = m[1].str();
    j["status"] = m[2].str();
  } else {
    j["event"] = "long_message";
  }
  return j;
}

struct Options {
  unsigned short port = 0;
  std::size_t redeliver = 0;  // 0: send each line once
  std::string cert, key, registered, commands = "-";
  bool follow = false;
  bool digest = false;
  std::vector<std::string> plan{"ok"};
  std::optional<std::string> nonce, reason;
};

void emit(const json& j) {
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_raw(const std::string& text) {
  // The connector's own text, kept as it came, but always on one line.
  if (text.find('\n') == std::string::npos) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } else {
    emit(json::parse(text, nullptr, false));
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a connector signs for a nonce: an even number of hex digits means
// the bytes they spell, anything else the nonce's own bytes.
std::string signed_bytes(const std::string& nonce) {
  if (nonce.size() % 2 != 0) return nonce;
  std::string out;
  for (std::size_t i = 0; i < nonce.size(); i += 2) {
    const int hi = hex_value(nonce[i]), lo = hex_value(nonce[i + 1]);
    if (hi < 0 || lo < 0) return nonce;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool verify_ed25519(const std::string& pub_b64, const std::string& message, const std::string& sig_b64) {
  const auto pub = base64_decode(pub_b64);
  const auto sig = base64_decode(sig_b64);
  if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::map<std::string, std::string> load_registered(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in{path};
  if (!in) {
    std::cerr << "cloud-sim: cannot read " << path << "\n";
    std::exit(2);
  }
  std::string id, key;
  while (in >> id >> key) out[id] = key;
  return out;
}

// One outgoing item for an authenticated connection.
struct Outgoing {
  enum Kind { Text, Ping, Binary, Challenge, Close, Drop, Sleep } kind = Text;
  std::string data;
  int ms = 0;
};

Outgoing parse_line(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  if (j.is_object() && j.contains("sim") && j["sim"].is_string()) {
    const std::string what = j["sim"];
    const std::string payload = j.value("payload", std::string{});
    if (what == "ping") return {Outgoing::Ping, payload};
    if (what == "binary") return {Outgoing::Binary, payload};
    if (what == "challenge") return {Outgoing::Challenge, {}};
    if (what == "close") return {Outgoing::Close, j.value("reason", std::string{})};
    if (what == "drop") return {Outgoing::Drop, {}};
    if (what == "sleep") return {Outgoing::Sleep, {}, j.value("ms", 0)};
    std::cerr << "cloud-sim: unknown directive " << what << ", sending the line verbatim\n";
  }
  return {Outgoing::Text, line};
}

// A session that has authenticated and can take queued lines.
struct Outbox {
  std::size_t connection = 0;
  std::deque<Outgoing> items;
  // With --redeliver: command ids sent on this connection, and those of
  // them still without a result.
  std::set<std::string> sent, unanswered;
  std::unique_ptr<net::steady_timer> wake;
  bool closed = false;
  void notify() {
    if (wake) wake->cancel();
  }
};

class Server {
 public:
  Server(net::io_context& ioc, Options opts, std::optional<ssl::context> tls)
      : ioc_(ioc), opts_(std::move(opts)), tls_(std::move(tls)) {
    if (!opts_.registered.empty()) registered_ = load_registered(opts_.registered);
  }

  // Called on the io_context with each line read from the commands source.
  void push_line(std::string line) {
    if (line.empty()) return;
    if (opts_.redeliver > 0) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "tally_command" && j.contains("command_id") &&
          j["command_id"].is_string()) {
        kept_.push_back(Kept{j["command_id"], std::move(line)});
        deliver();
        return;
      }
    }
    backlog_.push_back(parse_line(line));
    deliver();
  }

  awaitable<void> listen() {
    tcp::acceptor acceptor{ioc_, {net::ip::make_address("127.0.0.1"), opts_.port}};
    emit({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}, {"scheme", tls_ ? "wss" : "ws"}});
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
      const std::size_t index = connections_++;
      const std::string plan = opts_.plan[std::min(index, opts_.plan.size() - 1)];
      emit({{"event", "connected"}, {"connection", index + 1}, {"plan", plan}});
      if (plan == "refuse") {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        emit({{"event", "disconnected"}, {"connection", index + 1}});
        continue;
      }
      if (tls_) {
        auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
            beast::tcp_stream{std::move(socket)}, *tls_);
        net::co_spawn(ioc_, run_tls(ws, index + 1, plan), net::detached);
      } else {
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
        net::co_spawn(ioc_, run_plain(ws, index + 1, plan), net::detached);
      }
    }
  }

 private:
  template <typename Ws>
  awaitable<void> run_plain(std::shared_ptr<Ws> ws, std::size_t n, std::string plan) {
    try {
      co_await ws->async_accept(use_awaitable);
      co_await converse(ws, n, plan);
    } catch (const std::exception& e) {
      emit({{"event", "disconnected"}, {"connection", n}, {"error", e.what()}});
    }
  }

  template <typename Ws>
  awaitable<void> run_tls(std::shared_ptr<Ws> ws, std::size_t n, std::string plan) {
    try {
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
      co_await ws->async_accept(use_awaitable);
      co_await converse(ws, n, plan);
    } catch (const std::exception& e) {
      emit({{"event", "disconnected"}, {"connection", n}, {"error", e.what()}});
    }
  }

  template <typename Ws>
  static void drop(Ws& ws) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  template <typename Ws>
  static awaitable<std::string> read_text(Ws& ws) {
    beast::flat_buffer buf;
    co_await ws.async_read(buf, use_awaitable);
    co_return beast::buffers_to_string(buf.data());
  }

  template <typename Ws>
  static awaitable<void> send(Ws& ws, std::string text, bool binary = false) {
    ws.binary(binary);
    co_await ws.async_write(net::buffer(text), use_awaitable);
    ws.text(true);
  }

  // Message texts are built outside the coroutines: GCC 12 mishandles
  // braced JSON initialisers inside co_await expressions.
  static std::string fail_text(const std::string& reason) {
    return json{{"type", "auth_fail"}, {"reason", reason}}.dump();
  }
  static std::string challenge_text(const std::string& nonce) {
    return json{{"type", "challenge"}, {"nonce", nonce}}.dump();
  }
  static std::string auth_ok_text() { return R"({"type":"auth_ok"})"; }

  std::string reason_or(const std::string& fallback) const { return opts_.reason.value_or(fallback); }

  template <typename Ws>
  static awaitable<void> end_auth(std::shared_ptr<Ws> ws, std::size_t n, std::string reason) {
    emit({{"event", "auth_failed"}, {"connection", n}, {"reason", reason}});
    co_await send(*ws, fail_text(reason));
    beast::error_code ec;
    co_await ws->async_close(websocket::close_code::policy_error, net::redirect_error(use_awaitable, ec));
  }

  template <typename Ws>
  awaitable<void> converse(std::shared_ptr<Ws> ws, std::size_t n, const std::string& plan) {
    if (plan == "silent") {
      // Reads and discards until the peer goes away, never answering.
      for (;;) (void)co_await read_text(*ws);
    }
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
    if (!registered_.empty()) {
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

  template <typename Ws>
  awaitable<void> run_authenticated(std::shared_ptr<Ws> ws, std::size_t n, std::string nonce) {
    auto box = std::make_shared<Outbox>();
    box->connection = n;
    box->wake = std::make_unique<net::steady_timer>(ioc_);
    current_ = box;
    deliver();
    ws->control_callback([n](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        emit({{"event", "pong"}, {"connection", n}, {"payload", std::string{payload}}});
    });
    net::co_spawn(ioc_, write_loop(ws, box), net::detached);
    beast::flat_buffer buf;
    beast::error_code ec;
    if (opts_.digest) ws->read_message_max(1ull << 30);
    for (;;) {
      buf.clear();
      if (opts_.digest) {
        auto digested = co_await read_digested(*ws, buf, ec);
        if (ec) break;
        if (digested) {
          emit(*digested);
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
        emit_raw(text);
        if (j.value("type", "") == "command_result" && j.contains("command_id") && j["command_id"].is_string()) {
          answered(*box, j["command_id"]);
        }
      } else {
        emit({{"event", "text"}, {"connection", n}, {"text", text}});
      }
    }
    box->closed = true;
    box->notify();
    if (current_ == box) current_.reset();
    emit({{"event", "disconnected"}, {"connection", n}, {"error", ec.message()}});
  }

  // Reads one message piece by piece. Up to DIGEST_WHOLE bytes it is kept
  // whole in `whole` and nothing is returned; a longer one is hashed as
  // it arrives, and only its first bytes are kept to name it.
  static constexpr std::size_t DIGEST_WHOLE = 64 * 1024;
  template <typename Ws>
  static awaitable<std::optional<json>> read_digested(Ws& ws, beast::flat_buffer& whole, beast::error_code& ec) {
    // The hash lives on the heap, outside the coroutine's frame.
    auto sha = std::make_shared<Sha256>();
    std::uint64_t total = 0;
    std::string head;
    beast::flat_buffer piece;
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
          head.resize(std::min<std::size_t>(head.size(), 512));
          whole.clear();
        }
        sha->add(beast::buffers_to_string(piece.data()));
      }
    } while (!ws.is_message_done());
    if (whole.size() == total) co_return std::nullopt;
    co_return digest_event(head, total, sha->hex());
  }

  template <typename Ws>
  awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> box) {
    beast::error_code ec;
    while (!box->closed) {
      if (box->items.empty()) {
        box->wake->expires_at(net::steady_timer::time_point::max());
        co_await box->wake->async_wait(net::redirect_error(use_awaitable, ec));
        continue;
      }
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
          net::steady_timer t{ioc_, std::chrono::milliseconds{item.ms}};
          co_await t.async_wait(net::redirect_error(use_awaitable, ec));
          break;
        }
      }
      if (ec) co_return;
    }
  }

  // Moves queued lines to the current connection, then tops its kept
  // commands up to the --redeliver limit.
  void deliver() {
    if (!current_ || current_->closed) return;
    while (!backlog_.empty()) {
      current_->items.push_back(std::move(backlog_.front()));
      backlog_.pop_front();
    }
    for (Kept& k : kept_) {
      if (current_->unanswered.size() >= opts_.redeliver) break;
      if (k.answered || current_->sent.contains(k.command_id)) continue;
      current_->sent.insert(k.command_id);
      current_->unanswered.insert(k.command_id);
      current_->items.push_back(Outgoing{Outgoing::Text, k.text});
      emit({{"event", "delivered"}, {"connection", current_->connection}, {"command_id", k.command_id}});
    }
    current_->notify();
  }

  // A command_result ends a kept command for good and frees its place.
  void answered(Outbox& box, const std::string& command_id) {
    if (opts_.redeliver == 0) return;
    for (Kept& k : kept_)
      if (k.command_id == command_id) k.answered = true;
    box.unanswered.erase(command_id);
    deliver();
  }

  // A tally_command kept under --redeliver until its result arrives.
  struct Kept {
    std::string command_id;
    std::string text;
    bool answered = false;
  };

  net::io_context& ioc_;
  Options opts_;
  std::optional<ssl::context> tls_;
  std::map<std::string, std::string> registered_;
  std::deque<Outgoing> backlog_;
  std::vector<Kept> kept_;
  std::shared_ptr<Outbox> current_;
  std::size_t connections_ = 0;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss{text};
  std::string item;
  while (std::getline(ss, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "cloud-sim: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << k_help;
      std::exit(0);
    } else if (a == "--port") {
      o.port = static_cast<unsigned short>(std::stoi(value()));
    } else if (a == "--cert") {
      o.cert = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--registered") {
      o.registered = value();
    } else if (a == "--commands") {
      o.commands = value();
    } else if (a == "--follow") {
      o.follow = true;
    } else if (a == "--digest") {
      o.digest = true;
    } else if (a == "--plan") {
      o.plan = split(value(), ',');
      if (o.plan.empty()) o.plan = {"ok"};
    } else if (a == "--nonce") {
      o.nonce = value();
    } else if (a == "--reason") {
      o.reason = value();
    } else if (a == "--redeliver") {
      o.redeliver = static_cast<std::size_t>(std::stoul(value()));
    } else {
      std::cerr << "cloud-sim: unknown option " << a << " (see --help)\n";
      std::exit(2);
    }
  }
  static const std::vector<std::string> known{"ok",      "close",  "drop",    "reject",     "fail",
                                              "direct",  "twice",  "ping",    "garbage",    "binary",
                                              "hangup",  "silent", "refuse",  "closeframe"};
  for (const auto& p : o.plan) {
    if (std::find(known.begin(), known.end(), p) == known.end()) {
      std::cerr << "cloud-sim: unknown plan entry " << p << " (see --help)\n";
      std::exit(2);
    }
  }
  if (o.cert.empty() != o.key.empty()) {
    std::cerr << "cloud-sim: --cert and --key go together\n";
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse_args(argc, argv);
  std::optional<ssl::context> tls;
  if (!opts.cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    try {
      tls->use_certificate_chain_file(opts.cert);
      tls->use_private_key_file(opts.key, ssl::context::pem);
    } catch (const std::exception& e) {
      std::cerr << "cloud-sim: cannot load certificate or key: " << e.what() << "\n";
      return 2;
    }
  }
  net::io_context ioc{1};
  Server server{ioc, opts, std::move(tls)};
  auto guard = net::make_work_guard(ioc);

  // Lines are read on their own thread and handed to the io_context; the end
  // of the input stops nothing, so a test may close the pipe early.
  std::thread reader{[&ioc, &server, path = opts.commands, follow = opts.follow] {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
      file.open(path);
      if (!file) {
        std::cerr << "cloud-sim: cannot read " << path << "\n";
        return;
      }
      in = &file;
    }
    std::string line;
    if (!follow || path == "-") {
      while (std::getline(*in, line)) net::post(ioc, [&server, line] { server.push_line(line); });
      return;
    }
    // At the end of the file, wait for more; a line is only taken once its
    // newline has been written.
    for (;;) {
      const int c = in->get();
      if (c == std::char_traits<char>::eof()) {
        in->clear();
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
      } else if (c == '\n') {
        net::post(ioc, [&server, line] { server.push_line(line); });
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
  }};
  reader.detach();

  net::co_spawn(ioc, server.listen(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::cerr << "cloud-sim: " << ex.what() << "\n";
      std::exit(1);
    }
  });
  ioc.run();
  return 0;
}
