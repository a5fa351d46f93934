// The agent as a child process on a free loopback port, curl as a real
// HTTP/1.1 and HTTP/2 client against it, and a TLS client for raw bytes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "support/test_support.hpp"

namespace vemra::agent::test_support {

struct CurlResult {
  int status = 0;
  std::string http_version;                   // "1.1" or "2"
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::string error;                          // curl's own failure, if any

  std::optional<std::string> header(const std::string& name) const;
};

class AgentProcess {
 public:
  // Starts the agent and waits until it accepts connections.
  explicit AgentProcess(std::uint16_t tally_port, std::vector<std::string> extra_args = {});
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::filesystem::path cert() const { return data_.path() / "cert.pem"; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  // The HOME the agent ran with; its NSS database holds the trusted certificate.
  const std::filesystem::path& home() const { return home_.path(); }
  vemra::test::Process& process() { return *process_; }
  std::string url(const std::string& path) const;

 private:
  vemra::test::TempDir data_;
  vemra::test::TempDir home_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::unique_ptr<vemra::test::Process> process_;
};

// Paths of the tools the tests use.
std::string runner_path();

// A TLS client with a chosen ALPN protocol. Every step gives up after 5
// seconds, so a server that neither reads nor closes shows up as a failure
// instead of a hung test; after that the client is closed.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, std::string_view alpn);  // throws when the handshake fails
  // Writes all of `data`: no error, the connection's error (e.g. the server
  // cut it), or boost::asio::error::timed_out.
  boost::system::error_code send(std::string_view data);
  // Reads until the server ends the connection; false on the timeout.
  bool read_until_closed(std::string* received = nullptr);

 private:
  // Runs the started operation until it sets `done` or the time is up.
  boost::system::error_code wait(const bool& done, const boost::system::error_code& ec);

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

// The resident memory of process `pid` in KiB, and how many sockets it holds open.
long resident_kib(int pid);
int open_sockets(int pid);
// Waits until the agent holds nothing but its listening socket (the
// readiness probe's connection has ended).
bool only_listening(int pid);

// Runs curl (no shell) with `args` after the common ones and the protocol flag.
CurlResult curl(const AgentProcess& agent, const std::string& protocol, std::vector<std::string> args);

}  // namespace vemra::agent::test_support
