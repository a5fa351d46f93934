// The updater tests' file server: one coroutine per connection, one request
// per connection (the updater asks for "Connection: close").
#include "feed_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

namespace vemra::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::use_awaitable;
using tcp = net::ip::tcp;

// Answers HTTP requests from a map of files on one background thread, with faults chosen per file.
// Test threads add files and read the record through FeedServer's public methods, while the
// coroutines look files up and note requests; mu guards both containers between them. The accept
// loop starts a connection coroutine per client, which does the TLS handshake if there is a
// context, reads one request, has answer_for turn it into plain data, and sends that with no lock
// held. The state is shared by pointer because suspended coroutines can outlast the server's own
// pointer to it.
struct FeedServer::State {
  mutable std::mutex mu;
  std::map<std::string, File> files;
  std::vector<Seen> seen;
};

namespace {

// The answer as raw bytes: the head, and the part of the body to send.
struct Answer {
  std::string head{};
  std::string body{};
  bool stall_after = false;
  bool stall_before = false;
  std::string trickled{};  // sent a byte at a time after the body
};

Answer answer_for(FeedServer::State& state, const std::string& target, const std::string& range) {
  std::lock_guard lock{state.mu};
  state.seen.push_back({target, range});
  const auto it = state.files.find(target);
  if (it == state.files.end()) {
    return {.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  }
  const FeedServer::File& f = it->second;
  if (f.mode == FeedServer::Mode::Stall) return {.stall_before = true};
  std::size_t from = 0;
  if (range.rfind("bytes=", 0) == 0 && range.back() == '-') from = std::stoull(range.substr(6));
  if (f.answer) return {.head = f.answer(f.body, from)};
  std::string head;
  if (from > 0 && from < f.body.size()) {
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(f.body.size() - 1) + "/" + std::to_string(f.body.size()) + "\r\n";
  } else {
    from = 0;
    head = "HTTP/1.1 200 OK\r\n";
  }
  std::string body = f.body.substr(from);
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (f.mode == FeedServer::Mode::CutShort) return {.head = head, .body = body.substr(0, f.cut)};
  if (f.mode == FeedServer::Mode::StallMidBody) return {.head = head, .body = body.substr(0, f.cut), .stall_after = true};
  if (f.mode == FeedServer::Mode::Trickle) return {.head = head, .body = body.substr(0, f.cut), .trickled = body.substr(f.cut)};
  return {.head = head, .body = body};
}

// A template so that the plain and the TLS stream share one path. Returning ends the answer, and
// the caller then shuts the socket down.
template <typename Stream>
net::awaitable<void> serve(Stream& stream, std::shared_ptr<FeedServer::State> state) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  co_await http::async_read(stream, buffer, req, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  const std::string target{req.target()};
  const auto range_it = req.find(http::field::range);
  const std::string range = range_it == req.end() ? std::string{} : std::string{range_it->value()};
  Answer a = answer_for(*state, target, range);
  if (!a.stall_before) {
    const std::string bytes = a.head + a.body;
    co_await net::async_write(stream, net::buffer(bytes), net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Each byte just in time for a client's limit on one read, never for
    // one on the whole transfer.
    net::steady_timer timer{stream.get_executor()};
    for (char c : a.trickled) {
      timer.expires_after(FeedServer::TRICKLE_INTERVAL);
      co_await timer.async_wait(net::redirect_error(use_awaitable, ec));
      co_await net::async_write(stream, net::buffer(&c, 1), net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
    if (!a.stall_after) co_return;
  }
  // Holds the connection open, saying nothing, until the client gives up.
  char byte = 0;
  while (!ec) co_await stream.async_read_some(net::buffer(&byte, 1), net::redirect_error(use_awaitable, ec));
}

// Takes its pointers by value: the coroutine runs detached, and its frame must keep the context
// and the state alive.
net::awaitable<void> connection(tcp::socket socket, std::shared_ptr<net::ssl::context> tls,
                                std::shared_ptr<FeedServer::State> state) {
  beast::error_code ec;
  if (!tls) {
    beast::tcp_stream stream{std::move(socket)};
    co_await serve(stream, state);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream{std::move(socket), *tls};
  co_await stream.async_handshake(net::ssl::stream_base::server, net::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await serve(stream, state);
  // Closed without close_notify: a cut-short body must look like a broken
  // connection, and a whole one is complete by its length anyway.
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<net::ssl::context> tls,
                                 std::shared_ptr<FeedServer::State> state) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Detached, so a stalled connection does not hold up the next accept.
    net::co_spawn(acceptor.get_executor(), connection(std::move(socket), tls, state), net::detached);
  }
}

}  // namespace

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  // Two digits per byte, zero-padded: 10 becomes "0a", and the result has 64 characters.
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Port 0 lets the system pick a free one. The acceptor already listens when its constructor
// returns, so the port can be read, and clients can connect, before the thread runs. The context
// must be complete before accept_loop is started, which copies the pointer.
FeedServer::FeedServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : acceptor_(ctx_, {net::ip::make_address("127.0.0.1"), 0}), state_(std::make_shared<State>()) {
  if (!cert.empty()) {
    tls_ = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    tls_->use_certificate_chain_file(cert.string());
    tls_->use_private_key_file(key.string(), net::ssl::context::pem);
  }
  port_ = acceptor_.local_endpoint().port();
  net::co_spawn(ctx_, accept_loop(acceptor_, tls_, state_), net::detached);
  thread_ = std::thread{[this] { ctx_.run(); }};
}

// The thread must be joined before the members go. ctx_ is declared first and so destroyed last,
// together with the coroutines still suspended in it.
FeedServer::~FeedServer() {
  ctx_.stop();
  thread_.join();
}

std::string FeedServer::url(const std::string& path) const {
  return std::string{tls_ ? "https" : "http"} + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces an earlier file at the same path. The path is compared with the request target exactly,
// so it needs its leading slash.
void FeedServer::put(const std::string& path, File file) {
  std::lock_guard lock{state_->mu};
  state_->files[path] = std::move(file);
}

std::vector<FeedServer::Seen> FeedServer::seen() const {
  std::lock_guard lock{state_->mu};
  return state_->seen;
}

std::size_t FeedServer::requests_for(const std::string& path) const {
  std::lock_guard lock{state_->mu};
  std::size_t n = 0;
  for (const auto& s : state_->seen) n += s.target == path ? 1 : 0;
  return n;
}

}  // namespace vemra::test
