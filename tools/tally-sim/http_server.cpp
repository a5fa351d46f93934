// Blocking loopback HTTP/1.1 server: an accept thread and one thread per
// connection. Stopping closes the listener on its own thread and shuts every
// connection down so no thread stays blocked.
#include "tally-sim/http_server.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace vemra::tally_sim {

namespace net = boost::asio;
using net::ip::tcp;

// The acceptor is built from ioc, so ioc must stay declared first: members are constructed in this
// order and destroyed in reverse.
struct HttpServer::Net {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
};

// Held by shared_ptr from both open_ and the serving thread, so stop() can still reach the socket
// while that thread is blocked on it.
struct HttpServer::Connection {
  explicit Connection(net::io_context& ioc) : socket(ioc) {}
  tcp::socket socket;
};

namespace {

constexpr std::size_t k_max_head = 64 * 1024;
constexpr std::size_t k_max_body = 1024ULL * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can hold for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(tcp::socket& socket, std::string_view data) {
  boost::system::error_code ec;
  net::write(socket, net::buffer(data), ec);
  return !ec;
}

// Reads what is there (at most `size` bytes); 0 at the end of the stream or
// on an error.
std::size_t receive(tcp::socket& socket, char* into, std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = socket.read_some(net::buffer(into, size), ec);
  return ec ? 0 : n;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses the request head (request line and headers, without the blank line).
bool parse_head(std::string_view head, Request& req) {
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  // Searching from npos finds nothing, so one check below covers both a missing first and a
  // missing second space. For "GET /a HTTP/1.1" the spaces are at 3 and 6, which makes the target
  // the two characters from 4.
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const std::size_t colon = h.find(':');
    // A line without a colon is skipped, not rejected. eol has already moved on, so the loop still
    // advances.
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits, so "Host: localhost:9000" keeps its port in the value.
    // Request::header() relies on the name being lower-cased here.
    req.headers.emplace_back(lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

std::string format(const Response& r) {
  // Compression comes first because Content-Length must count the bytes really sent, not those of
  // the plain body.
  std::string body = r.gzip ? gzip(r.body) : r.body;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  if (r.gzip) out += "Content-Encoding: gzip\r\n";
  if (!r.until_close) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own zlib
  // wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Sized for the worst case, so a single deflate call with Z_FINISH can complete; any result
  // other than Z_STREAM_END is therefore treated as a failure.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Runs before the result is checked, so the zlib state is also released when the next line
  // throws.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

HttpServer::HttpServer(Handler handler, std::uint16_t port, const std::string& host, bool keep_requests)
    : handler_(std::move(handler)), keep_requests_(keep_requests), net_(std::make_unique<Net>()) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address_v4(host, ec);
  if (ec) throw std::runtime_error("not an IPv4 address: " + host);
  tcp::acceptor& acceptor = net_->acceptor;
  acceptor.open(tcp::v4(), ec);
  if (ec) throw std::runtime_error("socket: " + ec.message());
  acceptor.set_option(net::socket_base::reuse_address{true}, ec);
  acceptor.bind({address, port}, ec);
  // Once listen succeeds the system queues incoming connections, so a client may connect before
  // the accept thread is running.
  if (!ec) acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  // Read back from the socket because with port 0 the system has chosen the number.
  port_ = acceptor.local_endpoint().port();
  // An accept must be pending before the thread starts: run() returns at once when the context has
  // no work.
  accept_next();
  acceptor_ = std::thread([this] { net_->ioc.run(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock{mu_};
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (stopping_) return;
    stopping_ = true;
    // A connection's thread blocked in a read wakes when its socket is
    // shut down.
    boost::system::error_code ignored;
    for (const auto& c : open_) c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  cv_.notify_all();
  // The listener belongs to the accept thread: it is closed there, which
  // ends the pending accept and with it that thread.
  net::post(net_->ioc, [this] {
    boost::system::error_code ignored;
    net_->acceptor.close(ignored);
  });
  if (acceptor_.joinable()) acceptor_.join();
  // The accept thread may have ended before the closing handler ran.
  boost::system::error_code ignored;
  net_->acceptor.close(ignored);
  {
    // The accept thread has been joined by now, so no further worker can be added after the swap.
    // The joins below happen without mu_, because each worker needs it to take itself out of open_
    // before it can end.
    std::lock_guard lock{mu_};
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock{mu_};
  return received_;
}

bool HttpServer::wait_for(std::chrono::milliseconds delay) {
  std::unique_lock lock{mu_};
  // The predicate's value is what the wait returns: true when stopping, false when the delay ran
  // out, hence the negation. Checking stopping_ also covers a stop() that came before the wait
  // began.
  return !cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void HttpServer::accept_next() {
  auto connection = std::make_shared<Connection>(net_->ioc);
  // The handler holds its own reference to the connection, which keeps the socket alive while the
  // accept is pending. Each return that does not call accept_next() leaves the context without
  // work and so lets the accept thread finish.
  net_->acceptor.async_accept(connection->socket, [this, connection](boost::system::error_code ec) {
    if (ec == net::error::operation_aborted || !net_->acceptor.is_open()) return;
    if (ec) {
      accept_next();
      return;
    }
    connections_.fetch_add(1);
    std::lock_guard lock{mu_};
    // stop() has already gone through open_ and would miss this connection, so no thread may be
    // started for it; the socket closes when the last reference goes.
    if (stopping_) return;
    // Reap finished connection threads so a long-running simulator does not
    // pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Added before its thread starts, so the erase at the end of that thread always finds it.
    open_.push_back(connection);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, connection, done] {
                                serve(*connection);
                                {
                                  std::lock_guard l{mu_};
                                  open_.erase(std::find(open_.begin(), open_.end(), connection));
                                }
                                boost::system::error_code ignored;
                                // Closed only after leaving open_, so stop() cannot shut the
                                // socket down while this thread is closing it.
                                connection->socket.close(ignored);
                                // Set last, when the thread no longer needs mu_. The reaping loop
                                // joins while holding that mutex and would deadlock on a thread
                                // that still wanted it.
                                done->store(true);
                              }),
                              done});
    // Called with mu_ held, which works because Asio never runs a completion handler from inside
    // the call that starts the operation.
    accept_next();
  });
}

void HttpServer::serve(Connection& connection) {
  tcp::socket& socket = connection.socket;
  std::string buf;
  char chunk[64 * 1024];
  std::size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by one chunk: at exactly 65536
    // bytes another 65536 may still be added.
    if (buf.size() > k_max_head) return;
    const std::size_t n = receive(socket, chunk, sizeof chunk);
    if (n == 0) return;  // a connect probe closes without sending anything
    buf.append(chunk, n);
  }
  Request req;
  if (!parse_head(std::string_view(buf).substr(0, head_end), req)) {
    send_all(socket, format(Response{400, "bad request line\n", "text/plain"}));
    return;
  }
  // Skips the four bytes of the blank-line separator; what remains is the part of the body that
  // arrived together with the head.
  buf.erase(0, head_end + 4);

  std::size_t length = 0;
  if (const auto cl = req.header("content-length")) {
    try {
      length = std::stoull(*cl);
    } catch (const std::exception&) {
      send_all(socket, format(Response{400, "bad content-length\n", "text/plain"}));
      return;
    }
  }
  // Judged from the declared length, before the rest of the body is read into memory.
  if (length > k_max_body) {
    send_all(socket, format(Response{413, "body too large\n", "text/plain"}));
    return;
  }
  if (const auto expect = req.header("expect"); expect && lower(*expect) == "100-continue") {
    // A client that sent this header may hold its body back until it sees the interim answer, and
    // the read loop below would then wait for it.
    if (!send_all(socket, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  while (buf.size() < length) {
    const std::size_t n = receive(socket, chunk, sizeof chunk);
    if (n == 0) return;
    buf.append(chunk, n);
  }
  // Drops whatever came after the declared body, since one connection serves one request. Without
  // Content-Length the length is 0 and the body is empty.
  buf.resize(length);
  req.body = std::move(buf);

  if (keep_requests_) {
    std::lock_guard lock{mu_};
    // Stored before the counter goes up, so a test that sees request_count() reach a number finds
    // at least that many copies in requests().
    received_.push_back(req);
  }
  requests_.fetch_add(1);

  Response resp;
  try {
    // Called without mu_ on the connection's own thread, so several calls may run at the same time
    // and the handler must cope with that.
    resp = handler_(req);
  } catch (const std::exception& e) {
    // A failing handler must not take the whole process down.
    resp = Response{500, std::string("handler failed: ") + e.what() + "\n", "text/plain"};
  }
  if (resp.delay.count() > 0 && !wait_for(resp.delay)) return;
  // Raw bytes replace the whole formatted response, status and headers included; only the delay
  // above still applies to them.
  send_all(socket, resp.raw ? *resp.raw : format(resp));
  // Let the client see the whole answer before the close.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Reads and discards until the client closes or stop() shuts the socket down. Closing with
  // unread input can make TCP reset the connection, and the client could lose the end of the
  // answer.
  while (receive(socket, chunk, sizeof chunk) > 0) {
  }
}

}  // namespace vemra::tally_sim
