// The doctor's cloud checks against services on loopback that answer the
// WebSocket upgrade badly: an HTTP status is named only when one came.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "doctor/cloud_checks.hpp"
#include "support/connect_proxy.hpp"

namespace vemra::doctor {
namespace {

namespace ip = boost::asio::ip;

// Accepts every connection on 127.0.0.1 and closes it at once, before
// reading anything.
class ClosingServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the thread
  // starts, so port() is right as soon as the constructor returns, and an early client waits in
  // the backlog.
  ClosingServer() : acceptor_(io_, {ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread{[this] {
      while (!stop_) {
        ip::tcp::socket s{io_};
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        s.close(ec);
      }
    }};
  }
  ~ClosingServer() {
    // Must be set before the wake connection: the other way round, the thread could take that
    // connection, read stop_ as false and block in accept again, and join would never return. The
    // join comes before acceptor_ and io_ are destroyed because the thread uses both.
    stop_ = true;
    // Wakes the accept.
    ip::tcp::socket wake{io_};
    boost::system::error_code ec;
    wake.connect({ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// start pushes its server into the vector it is given; shared_ptr<void> lets one vector hold
// servers of different types and still run the right destructor. The caller keeps that vector for
// as long as the port must answer.
struct ServiceCase {
  std::string name;
  // Starts the service; its port.
  std::function<std::uint16_t(std::vector<std::shared_ptr<void>>&)> start;
  std::string said;      // in the websocket check's detail
  bool names_a_status;   // "HTTP " followed by a status
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class DoctorWebSocket : public testing::TestWithParam<ServiceCase> {};

TEST_P(DoctorWebSocket, NamesAnHttpStatusOnlyWhenOneCame) {
  const ServiceCase& c = GetParam();
  std::vector<std::shared_ptr<void>> held;
  const std::uint16_t port = c.start(held);
  CloudInputs in;
  in.cloud_url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/connector";
  in.step_limit = std::chrono::milliseconds{5000};
  const std::vector<Check> checks = check_cloud(in);
  // Fatal, since the lines below index checks by step and a short vector would be read past its
  // end.
  ASSERT_EQ(checks.size(), static_cast<std::size_t>(STEP_COUNT));
  EXPECT_EQ(checks[TCP].outcome, Outcome::Pass) << checks[TCP].detail;
  const Check& ws = checks[WEBSOCKET];
  EXPECT_EQ(ws.outcome, Outcome::Fail) << ws.detail;
  EXPECT_NE(ws.detail.find(c.said), std::string::npos) << ws.detail;
  // An equality, so it cuts both ways: a false names_a_status demands that no "HTTP " appears,
  // which catches a status made up for a connection that just closed.
  EXPECT_EQ(ws.detail.find("HTTP ") != std::string::npos, c.names_a_status) << ws.detail;
  // None of the three services sends a 200, so this text would be an invented status.
  EXPECT_EQ(ws.detail.find("200 OK"), std::string::npos) << ws.detail;
  EXPECT_EQ(checks[AUTH].outcome, Outcome::Skip);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorWebSocket,
    testing::ValuesIn(std::vector<ServiceCase>{
        {"ClosesAtOnce",
         [](auto& held) {
           auto server = std::make_shared<ClosingServer>();
           held.push_back(server);
           return server->port();
         },
         "the upgrade on ws://127.0.0.1:", false},
        {"ReadsTheRequestAndClosesWithoutAWord",
         [](auto& held) {
           auto server = std::make_shared<test::ConnectProxy>(
               [](const std::string&) { return test::ProxyReply{"", test::ProxyReply::Then::Close}; });
           held.push_back(server);
           return server->port();
         },
         "the upgrade on ws://127.0.0.1:", false},
        {"AnswersForbidden",
         [](auto& held) {
           auto server =
               std::make_shared<test::ConnectProxy>([](const std::string&) { return test::ConnectProxy::refuse("403 Forbidden"); });
           held.push_back(server);
           return server->port();
         },
         "was declined: HTTP 403 Forbidden", true},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vemra::doctor
