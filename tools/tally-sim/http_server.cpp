// Blocking loopback HTTP/1.1 server: an accept thread and one thread per
// connection. Stopping shuts every socket down so no thread stays blocked.
#include "tally-sim/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vemra::tally_sim {
namespace {

constexpr std::size_t k_max_head = 64 * 1024;
constexpr std::size_t k_max_body = 1024ULL * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

std::string format(const Response& r) {
  std::string body = r.gzip ? gzip(r.body) : r.body;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  if (r.gzip) out += "Content-Encoding: gzip\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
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
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

HttpServer::HttpServer(Handler handler, std::uint16_t port, const std::string& host, bool keep_requests)
    : handler_(std::move(handler)), keep_requests_(keep_requests) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    const std::string err = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock{mu_};
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes a thread blocked in accept() or recv() on Linux.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock{mu_};
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listen_fd_);
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock{mu_};
  return received_;
}

bool HttpServer::wait_for(std::chrono::milliseconds delay) {
  std::unique_lock lock{mu_};
  return !cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void HttpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock{mu_};
      if (stopping_) return;
      continue;
    }
    connections_.fetch_add(1);
    std::lock_guard lock{mu_};
    if (stopping_) {
      ::close(fd);
      return;
    }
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
    open_fds_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve(fd);
                                {
                                  std::lock_guard l{mu_};
                                  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
                                }
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void HttpServer::serve(int fd) {
  std::string buf;
  char chunk[64 * 1024];
  std::size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > k_max_head) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a connect probe closes without sending anything
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request req;
  if (!parse_head(std::string_view(buf).substr(0, head_end), req)) {
    send_all(fd, format(Response{400, "bad request line\n", "text/plain"}));
    return;
  }
  buf.erase(0, head_end + 4);

  std::size_t length = 0;
  if (const auto cl = req.header("content-length")) {
    try {
      length = std::stoull(*cl);
    } catch (const std::exception&) {
      send_all(fd, format(Response{400, "bad content-length\n", "text/plain"}));
      return;
    }
  }
  if (length > k_max_body) {
    send_all(fd, format(Response{413, "body too large\n", "text/plain"}));
    return;
  }
  if (const auto expect = req.header("expect"); expect && lower(*expect) == "100-continue") {
    if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  while (buf.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  buf.resize(length);
  req.body = std::move(buf);

  if (keep_requests_) {
    std::lock_guard lock{mu_};
    received_.push_back(req);
  }
  requests_.fetch_add(1);

  Response resp;
  try {
    resp = handler_(req);
  } catch (const std::exception& e) {
    // A failing handler must not take the whole process down.
    resp = Response{500, std::string("handler failed: ") + e.what() + "\n", "text/plain"};
  }
  if (resp.delay.count() > 0 && !wait_for(resp.delay)) return;
  send_all(fd, resp.raw ? *resp.raw : format(resp));
  // Let the client see the whole answer before the close.
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
}

}  // namespace vemra::tally_sim
