// The agent child process and the curl driver.
#include "agent_fixture.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.hpp"
#include "platform/tcp_probe.hpp"
#include "support/probes/process_probes.hpp"

namespace vemra::agent::test_support {
namespace {

// Launches the agent, talks to it and inspects its process from outside. AgentProcess picks a
// port, starts the runner in temporary directories and returns only when the agent is ready and
// its token is read. TlsClient starts one asynchronous operation at a time and passes it to wait,
// which drives the client's own io_context under a time limit. curl runs the external tool and
// rebuilds a CurlResult from its output and two files.
bool can_connect(std::uint16_t port) {
  return platform::accepts_connections("127.0.0.1", port, std::chrono::seconds{1});
}

std::string lower(std::string s) {
  // Without the cast to unsigned char, a negative char would be undefined behaviour in tolower.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string runner_path() { return AGENT_RUNNER_PATH; }

TlsClient::TlsClient(std::uint16_t port, std::string_view alpn)
    : ctx_(boost::asio::ssl::context::tls_client), stream_(ioc_, ctx_) {
  // This client accepts whatever certificate the agent presents; curl below checks it against the
  // agent's cert.pem.
  ctx_.set_verify_mode(boost::asio::ssl::verify_none);
  // ALPN wants each name behind a length byte: "http/1.1" becomes the byte 8 and then its eight
  // characters. It must be set before the handshake, which carries it.
  std::string wire(1, static_cast<char>(alpn.size()));
  wire += alpn;
  SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bool done = false;
  boost::system::error_code ec;
  stream_.async_handshake(boost::asio::ssl::stream_base::client, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (const auto failed = wait(done, ec)) throw boost::system::system_error{failed, "TLS handshake"};
}

// Both references name locals of the caller that the handler fills in, so this must not return
// while the handler is still pending.
boost::system::error_code TlsClient::wait(const bool& done, const boost::system::error_code& ec) {
  // A context that ran out of work stays stopped, and without the restart the next run would
  // return at once.
  ioc_.restart();
  ioc_.run_for(std::chrono::seconds{5});
  if (done) return ec;
  // Abandon the operation with the connection; its handler then runs at once.
  boost::system::error_code ignored;
  stream_.next_layer().close(ignored);
  ioc_.restart();
  // Runs the cancelled handler now, while the caller's locals still exist. Its own error is
  // dropped in favour of timed_out.
  ioc_.run();
  return boost::asio::error::timed_out;
}

boost::system::error_code TlsClient::send(std::string_view data) {
  bool done = false;
  boost::system::error_code ec;
  boost::asio::async_write(stream_, boost::asio::buffer(data), [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  return wait(done, ec);
}

// Any error but the timeout counts as closed, a reset included. The time limit applies to each
// read, not to the whole answer.
bool TlsClient::read_until_closed(std::string* received) {
  char buf[4096];
  for (;;) {
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    stream_.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    ec = wait(done, ec);
    // Appended before the error is looked at, so that bytes delivered by the last read are kept; n
    // is 0 if there were none.
    if (received != nullptr) received->append(buf, n);
    if (ec) return ec != boost::asio::error::timed_out;
  }
}

// A failed probe gives -1 here, while open_sockets throws.
long resident_kib(int pid) {
  const auto kib = probes::resident_memory_kib(pid);
  return kib ? *kib : -1;
}

int open_sockets(int pid) {
  const auto n = probes::open_socket_count(pid);
  if (!n) throw std::runtime_error(n.error().message());
  return *n;
}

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
        // The log line is checked first, so no connection is tried before it appears.
        return process_->out().find("[OK]   HTTPS agent listening on") != std::string::npos && can_connect(port_);
      },
      std::chrono::seconds{30});
  if (!up) {
    throw std::runtime_error("agent did not start: " + process_->out() + process_->err());
  }
  // Read only after the wait, because the data directory is a new temporary one that the agent
  // fills.
  token_ = vemra::test::read_file(data_.path() / "token.txt");
}

std::string AgentProcess::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

CurlResult curl(const AgentProcess& agent, const std::string& protocol, std::vector<std::string> args) {
  vemra::test::TempDir tmp;
  const auto head_file = tmp.path() / "head";
  const auto body_file = tmp.path() / "body";
  // Head and body go to files, which leaves standard output to the -w text alone.
  std::vector<std::string> full{"-sS",         protocol,          "--cacert", agent.cert().string(),
                                "-D",          head_file.string(), "-o",      body_file.string(),
                                "-w",          "%{http_code} %{http_version}", "--max-time", "60"};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = platform::run_command({"curl", full});
  CurlResult r;
  // curl could not be run, so status stays 0 and only error is set.
  if (!ran) {
    r.error = ran.error().message();
    return r;
  }
  r.error = ran->err;
  std::istringstream w{ran->out};
  // For example, "200 1.1" gives status 200 and http_version "1.1".
  w >> r.status >> r.http_version;
  r.body = vemra::test::read_file(body_file);
  std::istringstream head{vemra::test::read_file(head_file)};
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // Skips status lines and the blank line that ends a head.
    if (colon == std::string::npos || line.starts_with("HTTP/")) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(lower(line.substr(0, colon)), value);
  }
  return r;
}

// Polls, because a finished client's socket goes away only once the agent has closed it.
bool only_listening(int pid) {
  return vemra::test::wait_until([&] { return open_sockets(pid) == 1; });
}

}  // namespace vemra::agent::test_support
