// The session's opening as the doctor watches it: the named steps in their
// order, and the step that failed named, against peers on loopback that
// refuse at one step or another.
#include "cloud/opening.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vemra::cloud {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Writes down each step as "+step" when it starts, "-step" when it ends
// well and "!step" when it fails, with the failing step's record.
struct Recorder final : net::OpeningObserver {
  std::vector<std::string> seen;
  net::StepEnd failure;
  void on_step_start(std::string_view step) override { seen.push_back("+" + std::string{step}); }
  void on_step_end(std::string_view step, const net::StepEnd& end) override {
    seen.push_back((end.failed() ? "!" : "-") + std::string{step});
    if (end.failed()) {
      failure = end;
      failure.error = nullptr;  // points into the opening's frame
    }
  }
};

// Accepts one connection on 127.0.0.1, reads the request's head and
// answers it with `answer`, then closes.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer) : acceptor_{ioc_, {asio::ip::address_v4::loopback(), 0}} {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread{[this, answer = std::move(answer)] {
      boost::system::error_code ec;
      tcp::socket peer{ioc_};
      acceptor_.accept(peer, ec);
      if (ec) return;
      std::string head;
      asio::read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      asio::write(peer, asio::buffer(answer), ec);
      peer.shutdown(tcp::socket::shutdown_both, ec);
    }};
  }
  ~OneAnswer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Opened {
  Status status;
  Recorder recorder;
};

Opened open_plain(const CloudUrl& url, const std::optional<net::ProxyServer>& proxy) {
  asio::io_context ioc;
  auto ex = ioc.get_executor();
  auto conn = std::make_shared<Connection<PlainWs>>(ex, ex);
  Opened out{Unit{}, {}};
  OpeningOptions options;
  options.limits.ends = net::Clock::now() + std::chrono::seconds{10};
  options.limits.named = std::chrono::seconds{10};
  options.observer = &out.recorder;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.status = co_await Opening<PlainWs>::open(*conn, url, proxy, options); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return out;
}

CloudUrl loopback_url(const std::string& port) {
  auto url = parse_cloud_url("ws://127.0.0.1:" + port + "/ws/connector");
  EXPECT_TRUE(url.ok());
  return url.value();
}

TEST(Opening, AServiceThatRefusesTheUpgradeFailsAtTheUpgradeWithItsStatus) {
  OneAnswer service{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  const Opened o = open_plain(loopback_url(service.port()), std::nullopt);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.recorder.seen,
            (std::vector<std::string>{"+resolve", "-resolve", "+connect", "-connect", "+upgrade", "!upgrade"}));
  EXPECT_EQ(o.recorder.failure.status, 404u);
  EXPECT_EQ(o.recorder.failure.reason, "Not Found");
  EXPECT_EQ(o.status.error().message(), o.recorder.failure.ec.message());
}

TEST(Opening, AProxyThatRefusesTheTunnelFailsAtTheTunnelAndNothingFollows) {
  OneAnswer proxy{"HTTP/1.1 403 Forbidden\r\n\r\n"};
  const net::ProxyServer server{"127.0.0.1", proxy.port(), std::nullopt};
  const Opened o = open_plain(loopback_url("9"), server);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.recorder.seen,
            (std::vector<std::string>{"+resolve", "-resolve", "+connect", "-connect", "+tunnel", "!tunnel"}));
  EXPECT_EQ(o.status.error().message(), "proxy 127.0.0.1:" + proxy.port() + " refused the tunnel: 403 Forbidden");
}

TEST(Opening, NothingListeningFailsAtTheConnectionAsRefused) {
  const Opened o = open_plain(loopback_url(std::to_string(test::free_port())), std::nullopt);
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.recorder.seen, (std::vector<std::string>{"+resolve", "-resolve", "+connect", "!connect"}));
  EXPECT_EQ(o.status.error().kind(), ErrorKind::Refused);
  EXPECT_TRUE(o.recorder.failure.ec);
}

}  // namespace
}  // namespace vemra::cloud
