// Which account a loopback client belongs to: the platform's lookup on real
// connections, and the agent closing another account's connections.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent_fixture.hpp"
#include "platform/socket_owner.hpp"
#include "support/probes/child_process.hpp"
#include "support/probes/other_user.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using platform::peer_is_same_user;

struct Route {
  std::string name;
  std::string listen;  // the server's address
  std::string dial;    // the address the client connects to
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

class PeerOwner : public ::testing::TestWithParam<Route> {};

TEST_P(PeerOwner, OwnConnectionIsTheSameUser) {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  boost::system::error_code ec;
  const auto listen = net::ip::make_address(GetParam().listen);
  acceptor.open(listen.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) acceptor.bind({listen, 0}, ec);
  if (ec) GTEST_SKIP() << GetParam().listen << " is not available here: " << ec.message();
  acceptor.listen();
  tcp::socket client{ioc};
  client.connect({net::ip::make_address(GetParam().dial), acceptor.local_endpoint().port()});
  tcp::socket server = acceptor.accept();

  EXPECT_EQ(peer_is_same_user(server.local_endpoint(), server.remote_endpoint()), std::optional<bool>{true});
  // Seen from the client, the accepted socket is the peer.
  EXPECT_EQ(peer_is_same_user(client.local_endpoint(), client.remote_endpoint()), std::optional<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(Routes, PeerOwner,
                         ::testing::Values(Route{"V4", "127.0.0.1", "127.0.0.1"}, Route{"V6", "::1", "::1"},
                                           // An IPv6 socket that dials an IPv4 listener, and an
                                           // IPv4 client of a dual-stack listener.
                                           Route{"V6ClientV4Server", "127.0.0.1", "::ffff:127.0.0.1"},
                                           Route{"V4ClientDualStackServer", "::", "127.0.0.1"}),
                         [](const auto& info) { return info.param.name; });

TEST(PeerOwnerGone, ClosedClientHasNoOwner) {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{ioc};
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  const auto local = server.local_endpoint();
  const auto remote = server.remote_endpoint();
  ASSERT_EQ(peer_is_same_user(local, remote), std::optional<bool>{true});
  // The client closes first, so its end waits in TIME_WAIT: a socket that
  // belongs to nobody any more.
  client.close();
  server.close();
  EXPECT_TRUE(vemra::test::wait_until([&] { return !peer_is_same_user(local, remote).has_value(); }));

  // A port nothing uses.
  const tcp::endpoint nobody{net::ip::make_address("127.0.0.1"), vemra::test::free_port()};
  EXPECT_EQ(peer_is_same_user(acceptor.local_endpoint(), nobody), std::nullopt);
}

// What curl running as `nobody` gets from the agent (run by this test's user).
struct Answer {
  int exit_code = 0;
  int status = 0;  // 0: no HTTP answer
  std::string body;
};

Answer curl_as_nobody(const std::string& protocol, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/usr/bin/curl",    "-q",             "-sk",           "--max-time",
                                "20",               protocol,         "-o",            "-",
                                "-w",               "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  vemra::test::Process p{argv};
  Answer a;
  a.exit_code = p.wait(std::chrono::seconds{60}).value_or(-1);
  const std::string out = p.out();
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

class AgentOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to start a client as another user (uid 65534)";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  }
};

// Another account's connection is closed as soon as it is accepted, before
// anything of it is read: whatever it asks for, /health included, over
// either protocol, it gets no answer at all.
TEST_F(AgentOtherUser, ConnectionsAreClosedAtAccept) {
  test_support::AgentProcess agent{vemra::test::free_port()};
  const std::string bearer = "Authorization: Bearer " + agent.token();
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before the URL
    std::string path;
  };
  const Case cases[] = {
      {"Pair", {}, "/pair"},
      {"TallyWithToken", {"-H", bearer, "-H", "Content-Type: text/xml", "--data-binary", "<E/>"}, "/tally"},
      {"Health", {}, "/health"},
      {"UnknownPathWithToken", {"-H", bearer}, "/nope"},
      {"Preflight", {"-X", "OPTIONS", "-H", "Origin: http://localhost:5173"}, "/pair"},
  };
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(protocol + " " + c.name);
      auto args = c.args;
      args.push_back(agent.url(c.path));
      const auto r = curl_as_nobody(protocol, args);
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, "");
    }
  }
  // The agent's own user is still served.
  const auto own = test_support::curl(agent, "--http2", {agent.url("/pair")});
  EXPECT_EQ(own.status, 200) << own.error;
}

// Another account's connections hold none of the agent's slots: with room
// for two connections, ten of another user's, left open without a word, do
// not keep the owner's /pair waiting (they would until the handshake limit,
// a minute here), and all ten are ended.
TEST_F(AgentOtherUser, ConnectionsHoldNoSlot) {
  test_support::AgentProcess agent{vemra::test::free_port(), {"--max-connections", "2", "--handshake-ms", "60000"}};
  probes::OtherUserClients others{{net::ip::make_address("127.0.0.1"), agent.port()}, 10};
  const auto own = test_support::curl(agent, "--http1.1", {"--max-time", "10", agent.url("/pair")});
  EXPECT_EQ(own.status, 200) << own.error;
  EXPECT_EQ(others.ended_within(std::chrono::seconds{10}), 10u);
  const auto again = test_support::curl(agent, "--http2", {"--max-time", "10", agent.url("/pair")});
  EXPECT_EQ(again.status, 200) << again.error;
  EXPECT_TRUE(agent.process().running()) << agent.process().err();
}

}  // namespace
}  // namespace vemra::agent
