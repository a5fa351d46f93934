// An in-process HTTPS (or plain HTTP) file server on 127.0.0.1 for the
// updater's tests: files by path, each served whole, from a Range, cut short
// or not at all, and a record of the requests it saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace vemra::test {

// The SHA-256 of `data` in lower-case hexadecimal, as manifests give it.
std::string sha256_hex(const std::string& data);

class FeedServer {
 public:
  enum class Mode {
    Serve,     // 200, or 206 for a "bytes=N-" Range
    CutShort,  // the head announces the whole body; `cut` bytes follow, then the connection is closed
    Stall,     // reads the request and never answers
    StallMidBody,  // the head and `cut` bytes, then nothing
    Trickle,       // the head and `cut` bytes, then one byte every TRICKLE_INTERVAL
  };
  static constexpr std::chrono::milliseconds TRICKLE_INTERVAL{50};
  struct File {
    std::string body;
    Mode mode = Mode::Serve;
    std::size_t cut = 0;
    // When set, the answer's exact bytes, given the body and the first byte
    // a "bytes=N-" Range asked for (0 without one); the mode is not used.
    std::function<std::string(const std::string& body, std::size_t from)> answer{};
  };
  struct Seen {
    std::string target;
    std::string range;  // the Range header, empty when none
  };

  // TLS with `cert`/`key` (PEM files), or plain HTTP when both are empty.
  FeedServer(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {});
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http://) followed by `path`.
  std::string url(const std::string& path) const;

  void put(const std::string& path, File file);
  std::vector<Seen> seen() const;
  std::size_t requests_for(const std::string& path) const;

  struct State;

 private:
  boost::asio::io_context ctx_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vemra::test
