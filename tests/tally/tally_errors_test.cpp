// The failure texts callers and the cloud service read: each row of the
// table in tally_errors.hpp, driven through a Tally that fails that way, is
// the text the call reports.
#include "tally/tally_errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "support/memory_cap.hpp"
#include "support/test_support.hpp"
#include "tally/fake_tally.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using test::FakeTally;
using test::Request;
using test::Response;

const TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{400},
                         std::chrono::milliseconds{2000}};

// Whether `text` is `pattern` with each "{}" standing for any text.
bool fits(std::string_view pattern, std::string_view text) {
  const std::size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, hole))) return false;
  const std::string_view rest = pattern.substr(hole + 2);
  text.remove_prefix(hole);
  // The shortest detail that lets the rest fit.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    if (fits(rest, text.substr(n))) return true;
  }
  return false;
}

// A Tally on a socket of the test's own for the failures an HTTP server
// cannot give: the connection after the probe's refused, the request's
// connection reset once the request is in, or while it is still coming.
class RawTally {
 public:
  enum class Way { ClosesBeforeTheRedirect, ResetsAfterTheRequest, ResetsWhileItIsSent };

  explicit RawTally(Way way) : acceptor_{ioc_, {net::ip::address_v4::loopback(), 0}} {
    thread_ = std::thread{[this, way] { serve(way); }};
  }
  // A blocking accept does not end when the listener is closed from
  // another thread: a connection of its own wakes it.
  ~RawTally() {
    stopping_ = true;
    net::io_context ioc;
    tcp::socket wake{ioc};
    boost::system::error_code ignored;
    wake.connect({net::ip::address_v4::loopback(), port_}, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(Way way) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s{ioc_};
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      net::streambuf in;
      // The probe closes at once and brings nothing.
      if (way == Way::ResetsWhileItIsSent) {
        net::read(s, in, net::transfer_at_least(1), ec);
      } else {
        net::read_until(s, in, "<X/>", ec);
      }
      if (ec) continue;
      if (way == Way::ClosesBeforeTheRedirect) {
        acceptor_.close(ec);
        net::write(s, net::buffer(std::string{"HTTP/1.1 307 Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}),
                   ec);
        return;
      }
      s.set_option(net::socket_base::linger{true, 0}, ec);
      s.close(ec);
      return;
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string gzip_of_zeros(std::size_t size) { return tally_sim::gzip(std::string(size, '\0')); }

Response raw(std::string bytes) {
  Response r;
  r.raw = std::move(bytes);
  return r;
}

// Asks a FakeTally that answers with `answer`.
std::string message_from(const std::function<Response()>& answer) {
  FakeTally srv{[&](const Request&) { return answer(); }};
  const auto r = TallyClient{k_fast}.post_xml("<X/>", srv.port());
  return r ? "answered: " + r.value() : r.error().message();
}

std::string message_from(RawTally::Way way, std::string xml = "<X/>") {
  RawTally srv{way};
  const auto r = TallyClient{k_fast}.post_xml(xml, srv.port());
  return r ? "answered: " + r.value() : r.error().message();
}

// How to make the call fail in each row's way; the message it gives.
const std::map<Failure, std::function<std::string()>> k_drives = {
    {Failure::NotReachable,
     [] { return TallyClient{k_fast}.post_xml("<X/>", test::free_port()).error().message(); }},
    {Failure::ErrorStatus, [] { return message_from([] { return Response{500, "boom"}; }); }},
    {Failure::CouldNotConnect, [] { return message_from(RawTally::Way::ClosesBeforeTheRedirect); }},
    {Failure::TimedOut,
     [] {
       return message_from([] {
         Response r{200, "<LATE/>"};
         r.delay = std::chrono::milliseconds{3000};
         return r;
       });
     }},
    {Failure::EmptyReply, [] { return message_from([] { return raw(""); }); }},
    {Failure::PartialAnswer,
     [] { return message_from([] { return raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<ENVELOPE>"); }); }},
    {Failure::SendFailed,
     [] { return message_from(RawTally::Way::ResetsWhileItIsSent, "<X>" + std::string(64 << 20, 'x') + "</X>"); }},
    {Failure::ReceiveFailed, [] { return message_from(RawTally::Way::ResetsAfterTheRequest); }},
    {Failure::UnknownEncoding,
     [] { return message_from([] { return Response{200, "<X/>", "text/xml", {{"Content-Encoding", "br"}}}; }); }},
    {Failure::BrokenEncoding,
     [] {
       return message_from([] {
         return raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!");
       });
     }},
    {Failure::TooManyRedirects,
     [] { return message_from([] { return Response{302, "", "text/plain", {{"Location", "/again"}}}; }); }},
    {Failure::UnsupportedRedirect,
     [] { return message_from([] { return Response{307, "", "text/plain", {{"Location", "ftp://localhost/"}}}; }); }},
    {Failure::RedirectRefused,
     [] {
       return message_from([] { return Response{307, "", "text/plain", {{"Location", "http://localhost:1/"}}}; });
     }},
    {Failure::OutOfMemory,
     [] {
       const std::string bomb = gzip_of_zeros(std::size_t{64} << 20);
       FakeTally srv{[&](const Request&) {
         return raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                    "\r\n\r\n" + bomb);
       }};
       test::MemoryCap cap{4 << 20};
       const auto r = TallyClient{k_fast}.post_xml("<X/>", srv.port());
       return r ? std::string{"answered"} : r.error().message();
     }},
};

TEST(FailureTexts, FillingInARowReplacesItsHolesInOrder) {
  EXPECT_EQ(failure_text(Failure::RedirectRefused, {"http://x/", "9000"}),
            "Redirect refused: http://x/ is not on localhost:9000");
  EXPECT_EQ(failure_text(Failure::EmptyReply, {"unused"}), "Empty reply from server");
  EXPECT_EQ(failure_text(Failure::CouldNotConnect, {"localhost:9000"}), "Couldn't connect to server (localhost:9000: {})");
  EXPECT_TRUE(fits("a {} b {}", "a 1 b 2"));
  EXPECT_FALSE(fits("a {} b {}", "a 1 c 2"));
}

// Every row but the one that wraps the others is driven; the wrapped ones
// read "HTTP call to Tally failed: " and then their row.
TEST(FailureTexts, EachFailureReadsAsItsRow) {
  for (const FailureRow& row : FAILURE_TEXTS) {
    SCOPED_TRACE(std::string{row.text});
    if (row.failure == Failure::HttpFailed) continue;
    const auto drive = k_drives.find(row.failure);
    ASSERT_NE(drive, k_drives.end()) << "no way to make the call fail so";
    const std::string message = drive->second();
    const std::string pattern = row.failure == Failure::NotReachable
                                    ? std::string{row.text}
                                    : failure_text(Failure::HttpFailed, {row.text});
    EXPECT_TRUE(fits(pattern, message)) << message;
  }
}

}  // namespace
}  // namespace vemra::tally
