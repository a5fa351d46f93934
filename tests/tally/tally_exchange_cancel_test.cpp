// Cancelling the asynchronous exchange: at whatever step it is, its
// connection to Tally closes, it completes as cancelled, and nothing of it
// is left on the event loop.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/test_support.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::tally {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A Tally on the test's own event loop that reads requests and never answers.
class SilentTally {
 public:
  explicit SilentTally(net::io_context& ioc) : acceptor_(ioc, {net::ip::address_v4::loopback(), 0}) { accept(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void stop() { acceptor_.close(); }
  int requests = 0;          // connections that brought the whole request
  int closed_by_client = 0;  // of them, closed by the exchange

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::array<char, 4096> buffer{};
    std::string data;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(net::buffer(c->buffer), [this, c](boost::system::error_code ec, std::size_t n) {
      const bool had_request = c->data.find("<CALL/>") != std::string::npos;
      if (ec) {
        if (had_request) ++closed_by_client;
        return;
      }
      c->data.append(c->buffer.data(), n);
      if (!had_request && c->data.find("<CALL/>") != std::string::npos) ++requests;
      read(c);
    });
  }

  tcp::acceptor acceptor_;
};

// Limits far beyond the test's patience: the exchange can only end early
// by being cancelled.
const TallyLimits k_slow{std::chrono::milliseconds{60000}, std::chrono::milliseconds{600000},
                         std::chrono::milliseconds{60000}};

bool run_until(net::io_context& ioc, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < end) ioc.run_one_for(100ms);
  return done();
}

// A callback and an awaiting coroutine see the same: an exchange cancelled
// before its outcome completes once with operation_aborted (thrown into the
// coroutine) and leaves no connection open; one cancelled after its outcome
// is not told again.
TEST(TallyExchangeCancel, EndsTheExchangeAtAnyStep) {
  enum class When { AtOnce, RequestAtTally, AfterTheOutcome };
  for (const bool awaited : {false, true}) {
    for (const When when : {When::AtOnce, When::RequestAtTally, When::AfterTheOutcome}) {
      SCOPED_TRACE(testing::Message() << (awaited ? "awaited" : "callback") << " " << static_cast<int>(when));
      net::io_context ioc;
      SilentTally tally{ioc};
      // The outcome case asks a port that refuses, so that it ends by itself.
      const std::uint16_t port = when == When::AfterTheOutcome ? vemra::test::free_port() : tally.port();
      int outcomes = 0;
      int aborted = 0;
      auto cancel = std::make_shared<ExchangeCancel>();
      const ExchangeOptions options{.cancel = cancel};
      if (awaited) {
        net::co_spawn(
            ioc,
            [&]() -> net::awaitable<void> {
              try {
                co_await async_post_xml(ioc.get_executor(), "<CALL/>", port, k_slow, options, net::use_awaitable);
                ++outcomes;
              } catch (const boost::system::system_error& e) {
                if (e.code() == net::error::operation_aborted) ++aborted;
              }
            },
            net::detached);
        // The coroutine runs up to its await.
        ioc.poll_one();
      } else {
        async_post_xml(ioc.get_executor(), "<CALL/>", port, k_slow, options,
                       [&](boost::system::error_code ec, TallyOutcome) {
                         if (ec == net::error::operation_aborted) {
                           ++aborted;
                         } else {
                           ++outcomes;
                         }
                       });
      }
      if (when == When::RequestAtTally) {
        ASSERT_TRUE(run_until(ioc, [&] { return tally.requests == 1; }));
      } else if (when == When::AfterTheOutcome) {
        ASSERT_TRUE(run_until(ioc, [&] { return outcomes == 1; }));
      }
      cancel->cancel();
      if (when == When::RequestAtTally) {
        EXPECT_TRUE(run_until(ioc, [&] { return tally.closed_by_client == 1; })) << "Tally's connection is still open";
      }
      // With the listener gone, only what is left of the exchange could keep
      // the loop running, until its 60-second limits.
      tally.stop();
      ioc.run_for(10s);
      EXPECT_TRUE(ioc.stopped()) << "the cancelled exchange still has work on the loop";
      EXPECT_EQ(outcomes, when == When::AfterTheOutcome ? 1 : 0);
      EXPECT_EQ(aborted, when == When::AfterTheOutcome ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace vemra::tally
