// Connects that settle within the call: what a local listener, a closed
// port and a listener with a full accept queue give, and that a pending
// connect still completes once the listener makes room.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/tcp_probe.hpp"
#include "support/test_support.hpp"

namespace vemra::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using State = QuickConnect::State;
using namespace std::chrono_literals;

// A loopback listener with room for a single queued connection.
struct Listener {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Listener() {
    acceptor.open(tcp::v4());
    acceptor.bind({net::ip::address_v4::loopback(), 0});
    acceptor.listen(0);
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

TEST(QuickConnect, ListeningClosedAndOpenedSocket) {
  Listener listener;
  const auto accepting = quick_connect(listener.endpoint());
  ASSERT_EQ(accepting.state, State::connected) << accepting.error.message();
  close_handle(accepting.handle);
  tcp::socket probed{listener.ioc};
  listener.acceptor.accept(probed);  // the connection really reached the listener

  const tcp::endpoint closed{net::ip::address_v4::loopback(), test::free_port()};
  const auto refused = quick_connect(closed);
  EXPECT_EQ(refused.state, State::failed);
  EXPECT_EQ(refused.error, net::error::connection_refused) << refused.error.message();

  // Into an Asio socket the caller opened: it carries data as usual.
  tcp::socket client{listener.ioc};
  client.open(tcp::v4());
  const auto opened = quick_connect(client, listener.endpoint());
  ASSERT_EQ(opened.state, State::connected) << opened.error.message();
  tcp::socket server{listener.ioc};
  listener.acceptor.accept(server);
  client.non_blocking(false);
  net::write(client, net::buffer("ping", 4));
  std::array<char, 4> got{};
  net::read(server, net::buffer(got));
  EXPECT_EQ(std::string(got.data(), got.size()), "ping");

  tcp::socket second{listener.ioc};
  second.open(tcp::v4());
  const auto refused_opened = quick_connect(second, closed);
  EXPECT_EQ(refused_opened.state, State::failed);
  EXPECT_EQ(refused_opened.error, net::error::connection_refused);
}

TEST(QuickConnect, PendingConnectCompletesOnceTheQueueHasRoom) {
  Listener listener;
  // Fill the accept queue until an attempt stays pending.
  std::vector<std::unique_ptr<tcp::socket>> queued;
  QuickConnect pending;
  for (int i = 0; i < 16; ++i) {
    const auto attempt = quick_connect(listener.endpoint());
    ASSERT_NE(attempt.state, State::failed) << attempt.error.message();
    if (attempt.state == State::pending) {
      pending = attempt;
      break;
    }
    queued.push_back(std::make_unique<tcp::socket>(listener.ioc, tcp::v4(), attempt.handle));
  }
  if (pending.state != State::pending) GTEST_SKIP() << "this kernel completes connections beyond the accept queue";

  tcp::socket waiting{listener.ioc, tcp::v4(), pending.handle};
  bool writable = false;
  boost::system::error_code outcome = net::error::would_block;
  waiting.async_wait(tcp::socket::wait_write, [&](boost::system::error_code ec) {
    writable = true;
    outcome = ec ? ec : connect_error(waiting);
  });
  listener.ioc.run_for(200ms);
  EXPECT_FALSE(writable) << "a connect to a full queue settled at once";

  // Taking the queued connections makes room; the pending attempt's next SYN
  // gets in (the first retry comes about a second later).
  std::vector<tcp::socket> taken;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!writable && std::chrono::steady_clock::now() < deadline) {
    listener.acceptor.non_blocking(true);
    boost::system::error_code ec;
    tcp::socket s{listener.ioc};
    listener.acceptor.accept(s, ec);
    if (!ec) taken.push_back(std::move(s));
    listener.ioc.restart();
    listener.ioc.run_for(50ms);
  }
  ASSERT_TRUE(writable);
  EXPECT_FALSE(outcome) << outcome.message();
}

}  // namespace
}  // namespace vemra::platform
