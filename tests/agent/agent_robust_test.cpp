// Bad and slow clients: stalled handshakes and bodies, idle and malformed
// connections, many open sockets. Each is closed, and everyone else is served.
// Also the lines of an agent that cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "agent_fixture.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

using test_support::AgentProcess;
using test_support::curl;
using test_support::TlsClient;

namespace net = boost::asio;
using net::ip::tcp;

// One I/O context for every raw client: hundreds of them may be open at once.
net::io_context& raw_io() {
  static net::io_context ioc;
  return ioc;
}

// A plain TCP connection to the agent whose reads give up after 5 seconds,
// so a server that never closes shows up as a timeout instead of a hung test.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : ioc_(raw_io()), socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect({net::ip::address_v4::loopback(), port}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    boost::system::error_code ec;
    return net::write(socket_, net::buffer(data), ec) == data.size() && !ec;
  }
  // True when the server closes the connection (end of stream or reset)
  // before the timeout.
  bool closed_by_server() {
    char buf[4096];
    for (;;) {
      bool done = false;
      boost::system::error_code ec;
      socket_.async_read_some(net::buffer(buf), [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds{5});
      if (!done) {
        socket_.close(ec);
        ioc_.restart();
        ioc_.run();
        return false;
      }
      if (ec) return ec == net::error::eof || ec == net::error::connection_reset;
    }
  }

 private:
  net::io_context& ioc_;
  tcp::socket socket_;
  bool connected_ = false;
};

// Connections that the test holds open without using them.
std::vector<std::unique_ptr<RawClient>> open_connections(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<RawClient>(port);
    if (c->connected()) out.push_back(std::move(c));
  }
  return out;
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
  RawClient client{agent_->port()};
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.closed_by_server());
  expect_still_serving();
}

TEST_F(AgentRobust, NonTlsBytesAreClosed) {
  RawClient client{agent_->port()};
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.closed_by_server());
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
  const auto held = open_connections(agent_->port(), 300);
  EXPECT_EQ(held.size(), 300u);
  expect_still_serving();
}

// Beyond its connection limit the agent takes no more clients: they wait in
// the listen queue and are served in turn as connections end. More event
// loops than connections at once, as on a PC with many hardware threads:
// connections go to the loops in turn, so at the limit none of them need be
// on the accepting loop, which must still be there to resume.
TEST(AgentLimits, ClientsBeyondTheConnectionLimitWaitTheirTurn) {
  AgentProcess agent{vemra::test::free_port(),
                     {"--max-connections", "8", "--handshake-ms", "300", "--threads", "16"}};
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
  const auto held = open_connections(agent.port(), 40);
  const auto r = curl(agent, "--http1.1", {agent.url("/health")});
  done = true;
  watcher.join();
  // Waiting at the limit must not end the agent (its console says why it did).
  EXPECT_TRUE(agent.process().running()) << agent.process().err();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(most, 8);
}

// The console lines of a failing start. The agent is optional: it reports the
// step that failed and returns (the runner then exits 1); it never ends the
// process it runs in.
TEST(AgentFailure, PortTakenIsReportedAfterTheBind) {
  // A listening socket on a free port, without address reuse, holds it.
  net::io_context ioc;
  tcp::acceptor holder{ioc};
  holder.open(tcp::v4());
  holder.bind({net::ip::address_v4::loopback(), 0});
  holder.listen(1);
  const std::string port = std::to_string(holder.local_endpoint().port());

  vemra::test::TempDir data, home;
  vemra::test::write_file(data.path() / "cert_trusted.flag", "1");
  // The agent gives up at once instead of trying the port again for a while.
  vemra::test::Process p{
      {test_support::runner_path(), "--data-dir", data.path().string(), "--port", port, "--bind-retry-ms", "0"},
      {{"HOME", home.path().string()}}};
  EXPECT_EQ(p.wait(std::chrono::seconds{30}), 1);
  // "listening" is said only once the port is bound.
  EXPECT_EQ(p.out().find("listening"), std::string::npos) << p.out();
  EXPECT_EQ(p.err(), "[ERROR] server stopped: Address already in use\n");
}

TEST(AgentFailure, UnusableKeyIsReported) {
  struct Case {
    const char* name;
    std::string key;  // "@pair": two keys in one file
    std::string expected;
  };
  const Case cases[] = {
      {"NotPem", "not a key", "[ERROR] load TLS config: private key format not supported\n"},
      {"Encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nAAAA\r\n-----END ENCRYPTED PRIVATE KEY-----\r\n",
       "[ERROR] load TLS config: private key format not supported\n"},
      {"TwoKeys", "@pair", "[ERROR] load TLS config: private key format not supported\n"},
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

TEST(AgentFailure, CertificateSetupFailureIsReported) {
  vemra::test::TempDir data, home;
  // A non-empty directory where cert.pem belongs cannot be replaced.
  std::filesystem::create_directories(data.path() / "cert.pem" / "inside");
  vemra::test::Process p{{test_support::runner_path(), "--data-dir", data.path().string(), "--port",
                          std::to_string(vemra::test::free_port())},
                         {{"HOME", home.path().string()}}};
  EXPECT_EQ(p.wait(std::chrono::seconds{30}), 1);
  EXPECT_TRUE(p.err().starts_with("[ERROR] cert setup: ")) << p.err();
  EXPECT_NE(p.out().find("[OK]   generating self-signed TLS cert in " + data.path().string() + "\n"),
            std::string::npos);
  EXPECT_EQ(p.out().find("listening"), std::string::npos);
}

}  // namespace
}  // namespace vemra::agent
