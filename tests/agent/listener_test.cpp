// The agent's listening socket keeps its port to itself: no second socket,
// not even one asking for address reuse, can bind it while the agent listens.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "agent/server.hpp"
#include "platform/tcp_options.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

int socket_option(tcp::acceptor& acceptor, int name) {
#ifdef _WIN32
  BOOL value = FALSE;
  int size = sizeof value;
  EXPECT_EQ(::getsockopt(acceptor.native_handle(), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size), 0);
#else
  int value = 0;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(acceptor.native_handle(), SOL_SOCKET, name, &value, &size), 0);
#endif
  return value != 0 ? 1 : 0;
}

TEST(AgentListener, NoSecondSocketCanBindTheAgentsPort) {
  net::io_context ioc;
  AgentServer server{ioc, std::make_shared<net::ssl::context>(net::ssl::context::tls_server),
                     AgentState{std::make_shared<const std::string>("token"), 9000},
                     [](const auto&, const RequestHead&, TallyCall, TallyDone) { return TallyCancel{}; }};
  ASSERT_FALSE(server.listen({net::ip::address_v4::loopback(), 0}));
  const tcp::endpoint taken{net::ip::address_v4::loopback(), server.port()};

  // A second socket, as another program of the same user would open it: with
  // address reuse (which on Windows alone would let it share the port), and
  // without.
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "with SO_REUSEADDR" : "plain");
    tcp::acceptor second{ioc};
    second.open(tcp::v4());
    if (reuse) second.set_option(net::socket_base::reuse_address(true));
    boost::system::error_code ec;
    second.bind(taken, ec);
    EXPECT_TRUE(ec) << "a second socket bound the agent's port " << taken.port();
  }

  // The option behind it, on a listener readied the same way.
  tcp::acceptor probe{ioc};
  probe.open(tcp::v4());
  ASSERT_FALSE(platform::claim_listening_port(probe));
#ifdef _WIN32
  EXPECT_EQ(socket_option(probe, SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(socket_option(probe, SO_REUSEADDR), 0);
#else
  EXPECT_EQ(socket_option(probe, SO_REUSEADDR), 1);
#endif
}

}  // namespace
}  // namespace vemra::agent
