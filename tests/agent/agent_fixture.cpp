// The agent child process and the curl driver.
#include "agent_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"

namespace vemra::agent::test_support {
namespace {

bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string runner_path() { return AGENT_RUNNER_PATH; }

std::optional<std::string> CurlResult::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

AgentProcess::AgentProcess(std::uint16_t tally_port, std::vector<std::string> extra_args) {
  port_ = vemra::test::free_port();
  std::vector<std::string> argv{runner_path(), "--data-dir", data_.path().string(), "--port", std::to_string(port_),
                                "--tally-port", std::to_string(tally_port)};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // A fresh HOME keeps the trust step away from the user's own NSS database.
  process_ = std::make_unique<vemra::test::Process>(argv, vemra::test::Process::Env{{"HOME", home_.path().string()}});
  const bool up = vemra::test::wait_until(
      [&] {
        return process_->out().find("[OK]   HTTPS agent listening on") != std::string::npos && can_connect(port_);
      },
      std::chrono::seconds{30});
  if (!up) {
    throw std::runtime_error("agent did not start: " + process_->out() + process_->err());
  }
  token_ = vemra::test::read_file(data_.path() / "token.txt");
}

std::string AgentProcess::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

CurlResult curl(const AgentProcess& agent, const std::string& protocol, std::vector<std::string> args) {
  vemra::test::TempDir tmp;
  const auto head_file = tmp.path() / "head";
  const auto body_file = tmp.path() / "body";
  std::vector<std::string> full{"-sS",         protocol,          "--cacert", agent.cert().string(),
                                "-D",          head_file.string(), "-o",      body_file.string(),
                                "-w",          "%{http_code} %{http_version}", "--max-time", "60"};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = platform::run_command({"curl", full});
  CurlResult r;
  if (!ran) {
    r.error = ran.error().message();
    return r;
  }
  r.error = ran->err;
  std::istringstream w{ran->out};
  w >> r.status >> r.http_version;
  r.body = vemra::test::read_file(body_file);
  std::istringstream head{vemra::test::read_file(head_file)};
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.starts_with("HTTP/")) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(lower(line.substr(0, colon)), value);
  }
  return r;
}

}  // namespace vemra::agent::test_support
