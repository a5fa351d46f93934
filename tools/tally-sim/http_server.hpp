// A small blocking HTTP/1.1 server on loopback that answers every request
// through one handler function: the core of the Tally simulator, and the
// in-process fake Tally of the tests. One thread per connection, one request
// per connection ("Connection: close"), so a test can count exactly what
// reached it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vemra::tally_sim {

struct Request {
  std::string method;
  std::string target;
  // Header names in lower case, values as received (trimmed).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that (case-insensitive) name, if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Response() = default;
  Response(int status_code, std::string body_text, std::string type = "text/xml; charset=utf-8",
           Headers extra_headers = {})
      : status(status_code),
        body(std::move(body_text)),
        content_type(std::move(type)),
        headers(std::move(extra_headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "text/xml; charset=utf-8";
  Headers headers;
  // Waits this long before answering (a slow or stalled Tally).
  std::chrono::milliseconds delay{0};
  // Sends the body gzip-encoded with "Content-Encoding: gzip".
  bool gzip = false;
  // Leaves out Content-Length: the body ends where the connection closes.
  bool until_close = false;
  // When set, these bytes are sent instead of a formatted response and the
  // connection is closed: truncated bodies, malformed answers.
  std::optional<std::string> raw;
};

// gzip-encodes `data` (a full gzip member, as HTTP's "gzip" coding wants).
std::string gzip(std::string_view data);

class HttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Listens on host:port (port 0 picks a free one) before returning, so the
  // server is ready as soon as it is constructed.
  // `keep_requests` false stops requests() from collecting copies (for a
  // long-running simulator).
  explicit HttpServer(Handler handler, std::uint16_t port = 0, const std::string& host = "127.0.0.1",
                      bool keep_requests = true);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // TCP connections accepted so far (a connect probe counts here only).
  std::size_t connection_count() const { return connections_.load(); }
  // Complete HTTP requests received so far.
  std::size_t request_count() const { return requests_.load(); }
  // Copies of the requests received so far, in arrival order.
  std::vector<Request> requests() const;

  // Closes the listener and every open connection, wakes delayed answers and
  // joins all threads. Called by the destructor.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  struct Net;         // the listener and its I/O context
  struct Connection;  // one accepted client

  void accept_next();
  void serve(Connection& connection);
  // False when the server stops during the wait.
  bool wait_for(std::chrono::milliseconds delay);

  Handler handler_;
  bool keep_requests_ = true;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unique_ptr<Net> net_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::vector<Worker> workers_;
  std::vector<Request> received_;
  std::thread acceptor_;
};

}  // namespace vemra::tally_sim
