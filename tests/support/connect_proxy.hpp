// An HTTP CONNECT proxy on 127.0.0.1 for tests: it records every request
// header it receives, answers as the test's handler says, and relays the
// tunnel, to loopback targets only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vemra::test {

struct ProxyReply {
  enum class Then {
    Tunnel,       // relay bytes to and from the requested loopback target
    Close,        // close at once
    CloseOnData,  // end the connection as soon as the client sends its first tunnel bytes
    Hold,         // say nothing more and keep the connection until the client closes it
  };
  std::string answer;  // sent as is: a whole header, part of one, or anything
  Then then = Then::Tunnel;
};

class ConnectProxy {
 public:
  // Called for each request header (up to and including its empty line).
  using Handler = std::function<ProxyReply(const std::string& request)>;

  // "HTTP/1.1 200 Connection established" and a tunnel for every request.
  static ProxyReply tunnel();
  // `status_line` ("403 Forbidden") with an empty body, then close.
  static ProxyReply refuse(const std::string& status_line, const std::string& extra_headers = "");

  explicit ConnectProxy(Handler handler = [](const std::string&) { return tunnel(); });
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The request headers received so far, in order.
  std::vector<std::string> requests() const;
  // Connections accepted so far, whether or not they sent a request.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of header `name` (case-insensitive) in a request header, or "".
std::string header_value(const std::string& request, const std::string& name);

}  // namespace vemra::test
