// Which account a loopback client belongs to: the platform's lookup on real
// connections, and the agent refusing /pair and /tally to another account.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent_fixture.hpp"
#include "platform/socket_owner.hpp"
#include "support/probes/child_process.hpp"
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
  int status = 0;
  std::string body;
};

Answer curl_as_nobody(const test_support::AgentProcess& agent, const std::string& protocol,
                      std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "/usr/bin/curl",    "-q",             "-sk",           protocol,
                                "-o",               "-",              "-w",            "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  vemra::test::Process p{argv};
  EXPECT_EQ(p.wait(std::chrono::seconds{60}), 0) << p.err();
  const std::string out = p.out();
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

TEST(AgentOtherUser, PairAndTallyAreRefused) {
  if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to start a client as another user (uid 65534)";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  test_support::AgentProcess agent{vemra::test::free_port()};
  const std::string bearer = "Authorization: Bearer " + agent.token();
  const std::string refused =
      R"({"error":"forbidden: the client does not belong to the user running the connector","ok":false})";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before the URL
    std::string path;
    int status;
    std::string body;  // "*": any
  };
  const Case cases[] = {
      {"Pair", {}, "/pair", 403, refused},
      {"TallyWithToken", {"-H", bearer, "-H", "Content-Type: text/xml", "--data-binary", "<E/>"}, "/tally", 403, refused},
      {"TallyWithoutToken", {"-H", "Content-Type: text/xml", "--data-binary", "<E/>"}, "/tally", 403, refused},
      {"Health", {}, "/health", 200, "*"},
      {"UnknownPathWithoutToken", {}, "/nope", 401, "*"},
      {"UnknownPathWithToken", {"-H", bearer}, "/nope", 404, ""},
      {"Preflight", {"-X", "OPTIONS", "-H", "Origin: http://localhost:5173"}, "/pair", 200, ""},
  };
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(protocol + " " + c.name);
      auto args = c.args;
      args.push_back(agent.url(c.path));
      const auto r = curl_as_nobody(agent, protocol, args);
      EXPECT_EQ(r.status, c.status);
      if (c.body != "*") {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
  // The agent's own user is still served.
  const auto own = test_support::curl(agent, "--http2", {agent.url("/pair")});
  EXPECT_EQ(own.status, 200) << own.error;
}

}  // namespace
}  // namespace vemra::agent
