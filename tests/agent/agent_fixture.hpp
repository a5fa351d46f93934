// The agent as a child process on a free loopback port, and curl as a real
// HTTP/1.1 and HTTP/2 client against it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Runs curl (no shell) with `args` after the common ones and the protocol flag.
CurlResult curl(const AgentProcess& agent, const std::string& protocol, std::vector<std::string> args);

}  // namespace vemra::agent::test_support
