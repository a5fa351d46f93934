// Bad and slow clients: stalled handshakes and bodies, idle and malformed
// connections, many open sockets. Each is closed, and everyone else is served.
// Also the agent's fatal start-up lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent_fixture.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

using test_support::AgentProcess;
using test_support::curl;
using test_support::TlsClient;

// A TCP connection to the agent with a receive timeout, so a server that
// never closes shows up as a timeout instead of a hung test.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closes the connection (end of stream or reset)
// before the 5-second receive timeout.
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

class AgentRobust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = new AgentProcess{vemra::test::free_port(), {"--handshake-ms", "300", "--idle-ms", "400", "--body-ms", "400"}};
  }
  static void TearDownTestSuite() { delete agent_; }
  void expect_still_serving() {
    for (const std::string proto : {"--http1.1", "--http2"}) {
      const auto r = curl(*agent_, proto, {agent_->url("/health")});
      EXPECT_EQ(r.status, 200) << proto << " " << r.error;
    }
  }
  static AgentProcess* agent_;
};
AgentProcess* AgentRobust::agent_ = nullptr;

TEST_F(AgentRobust, StalledHandshakeIsClosed) {
  const int fd = raw_connect(agent_->port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  expect_still_serving();
}

TEST_F(AgentRobust, NonTlsBytesAreClosed) {
  const int fd = raw_connect(agent_->port());
  ASSERT_GE(fd, 0);
  const std::string_view req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST_F(AgentRobust, IdleConnectionsAreClosedOnBothProtocols) {
  for (const char* proto : {"http/1.1", "h2"}) {
    SCOPED_TRACE(proto);
    TlsClient client{agent_->port(), proto};
    EXPECT_TRUE(client.read_until_closed());
  }
  expect_still_serving();
}

TEST_F(AgentRobust, StalledHttp1BodyIsClosedWithoutAnswer) {
  TlsClient client{agent_->port(), "http/1.1"};
  client.send("POST /tally HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + agent_->token() +
              "\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<ENVELOPE>");
  std::string received;
  EXPECT_TRUE(client.read_until_closed(&received));
  EXPECT_EQ(received, "");
  expect_still_serving();
}

TEST_F(AgentRobust, StalledHttp1HeadIsClosed) {
  TlsClient client{agent_->port(), "http/1.1"};
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(client.read_until_closed());
}

TEST_F(AgentRobust, BrokenChunkedBodyIs400) {
  TlsClient client{agent_->port(), "http/1.1"};
  client.send("POST /tally HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + agent_->token() +
              "\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n");
  std::string received;
  EXPECT_TRUE(client.read_until_closed(&received));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 400 ")) << received;
  EXPECT_NE(received.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << received;
}

TEST_F(AgentRobust, MalformedRequestsAreClosed) {
  {
    TlsClient client{agent_->port(), "http/1.1"};
    client.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(client.read_until_closed());
  }
  {
    TlsClient client{agent_->port(), "h2"};
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");  // the preface, then a frame header that lies
    client.send(std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x01garbage!", 17));
    client.send(std::string(200, '\xff'));
    EXPECT_TRUE(client.read_until_closed());
  }
  {
    TlsClient client{agent_->port(), "h2"};
    client.send("this is not an HTTP/2 connection preface at all");
    EXPECT_TRUE(client.read_until_closed());
  }
  expect_still_serving();
}

TEST_F(AgentRobust, ManyIdleConnectionsDoNotStopService) {
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const int fd = raw_connect(agent_->port());
    if (fd >= 0) fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), 300u);
  expect_still_serving();
  for (int fd : fds) ::close(fd);
}

// Beyond its connection limit the agent takes no more clients: they wait in
// the listen queue and are served in turn as connections end.
TEST(AgentLimits, ClientsBeyondTheConnectionLimitWaitTheirTurn) {
  AgentProcess agent{vemra::test::free_port(), {"--max-connections", "8", "--handshake-ms", "300"}};
  const int pid = agent.process().pid();
  ASSERT_TRUE(test_support::only_listening(pid));
  std::atomic<bool> done = false;
  std::atomic<int> most = 0;
  std::thread watcher{[&] {
    while (!done) {
      most = std::max(most.load(), test_support::open_sockets(pid) - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
  }};
  // Silent clients that the handshake deadline ends, eight at a time.
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) fds.push_back(raw_connect(agent.port()));
  const auto r = curl(agent, "--http1.1", {agent.url("/health")});
  done = true;
  watcher.join();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(most, 8);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// The console lines and exit codes of a failing start.
TEST(AgentFatal, PortTakenEndsTheProcess) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  vemra::test::TempDir data, home;
  vemra::test::write_file(data.path() / "cert_trusted.flag", "1");
  vemra::test::Process p{{test_support::runner_path(), "--data-dir", data.path().string(), "--port", port},
                         {{"HOME", home.path().string()}}};
  EXPECT_EQ(p.wait(std::chrono::seconds{30}), 1);
  EXPECT_NE(p.out().find("[OK]   HTTPS agent listening on https://127.0.0.1:" + port + "\n"), std::string::npos)
      << p.out();
  EXPECT_EQ(p.err(), "[FATAL] server stopped: Address already in use\n");
  ::close(holder);
}

TEST(AgentFatal, UnusableKeyEndsTheProcess) {
  struct Case {
    const char* name;
    std::string key;  // "@pair": two keys in one file
    std::string expected;
  };
  const Case cases[] = {
      {"NotPem", "not a key", "[FATAL] load TLS config: private key format not supported\n"},
      {"Encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nAAAA\r\n-----END ENCRYPTED PRIVATE KEY-----\r\n",
       "[FATAL] load TLS config: private key format not supported\n"},
      {"TwoKeys", "@pair", "[FATAL] load TLS config: private key format not supported\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vemra::test::TempDir data, home;
    {
      // A real pair first, so the certificate step reuses the files.
      vemra::test::Process first{{test_support::runner_path(), "--data-dir", data.path().string(), "--port",
                                  std::to_string(vemra::test::free_port())},
                                 {{"HOME", home.path().string()}}};
      ASSERT_TRUE(vemra::test::wait_until([&] { return first.out().find("listening") != std::string::npos; },
                                          std::chrono::seconds{30}));
    }
    const std::string real_key = vemra::test::read_file(data.path() / "key.pem");
    vemra::test::write_file(data.path() / "key.pem", c.key == "@pair" ? real_key + real_key : c.key);
    vemra::test::Process p{{test_support::runner_path(), "--data-dir", data.path().string(), "--port",
                            std::to_string(vemra::test::free_port())},
                           {{"HOME", home.path().string()}}};
    EXPECT_EQ(p.wait(std::chrono::seconds{30}), 1);
    EXPECT_EQ(p.err(), c.expected);
    EXPECT_EQ(p.out().find("listening"), std::string::npos);
  }
}

TEST(AgentFatal, CertificateSetupFailureEndsTheProcess) {
  vemra::test::TempDir data, home;
  // A non-empty directory where cert.pem belongs cannot be replaced.
  std::filesystem::create_directories(data.path() / "cert.pem" / "inside");
  vemra::test::Process p{{test_support::runner_path(), "--data-dir", data.path().string(), "--port",
                          std::to_string(vemra::test::free_port())},
                         {{"HOME", home.path().string()}}};
  EXPECT_EQ(p.wait(std::chrono::seconds{30}), 1);
  EXPECT_TRUE(p.err().starts_with("[FATAL] cert setup: ")) << p.err();
  EXPECT_NE(p.out().find("[OK]   generating self-signed TLS cert in " + data.path().string() + "\n"),
            std::string::npos);
  EXPECT_EQ(p.out().find("listening"), std::string::npos);
}

}  // namespace
}  // namespace vemra::agent
