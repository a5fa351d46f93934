// TallyClient::post_xml, and the asynchronous exchange the agent and the
// cloud session use (with a callback and awaited), against an in-process fake
// Tally on loopback: every way must give the same results.
#include "tally/tally_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tally/fake_tally.hpp"
#include "tally/tally_exchange.hpp"
#include "support/test_support.hpp"

namespace vemra::tally {
namespace {

using test::FakeTally;
using test::Request;
using test::Response;
using namespace std::chrono_literals;

// Short limits so failures show within a test's patience.
const TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000},
                         std::chrono::milliseconds{2000}};

// The error texts quote this URL as it stands, including the host name and the closing slash, and
// the status tests compare against it.
std::string url_of(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/"; }

// The ways of asking Tally: the blocking client, and the asynchronous
// exchange (driven by an event loop of its own here), with localhost looked
// up for each call or taken from the thread's recent lookup.
enum class Way { Blocking, Async, AsyncRecentLocalhost, Awaited };
// Both the TallyCall instantiation and the loops inside the tests read this list, so a new way is
// tested once it is added here and named in name_of.
constexpr Way k_ways[] = {Way::Blocking, Way::Async, Way::AsyncRecentLocalhost, Way::Awaited};

// The result becomes part of a GoogleTest test name, so it may hold just letters, digits and
// underscores, and must differ between ways.
std::string name_of(Way way) {
  switch (way) {
    case Way::Blocking: return "Blocking";
    case Way::Async: return "Async";
    case Way::AsyncRecentLocalhost: return "AsyncRecentLocalhost";
    case Way::Awaited: return "Awaited";
  }
  // Reached only by a value outside the enumerators; without it the function would run off its
  // end.
  return "?";
}

// Puts one blocking signature over the four ways, so a test body can be written once and compared
// across them.
struct Client {
  Way way;
  TallyLimits limits;

  // The asynchronous ways build an event loop for this call and run it on the calling thread until
  // it has no work left. Nothing is kept between calls in the object, which is why several threads
  // can use one const Client.
  Result<std::string, TallyError> post_xml(std::string_view xml, std::uint16_t port) const {
    if (way == Way::Blocking) return TallyClient{limits}.post_xml(xml, port);
    boost::asio::io_context ioc;
    // Empty until the exchange completes, which tells a missing answer from a failed one.
    std::optional<TallyOutcome> outcome;
    // A counter rather than a flag, so that completing twice would show as 2.
    int calls = 0;
    if (way == Way::Awaited) {
      // The coroutine's body first runs inside ioc.run(), because work handed to an io_context
      // from outside its loop is queued. The locals it captures by reference outlive that run.
      boost::asio::co_spawn(
          ioc,
          [&]() -> boost::asio::awaitable<void> {
            // With use_awaitable an error code would be thrown here instead of returned, and
            // detached would discard the exception. The count would then stay 0 and the check
            // after the run would fail.
            outcome.emplace(co_await async_post_xml(co_await boost::asio::this_coro::executor, std::string{xml}, port,
                                                    limits, boost::asio::use_awaitable));
            ++calls;
          },
          boost::asio::detached);
    } else {
      async_post_xml(ioc.get_executor(), std::string{xml}, port, limits,
                     ExchangeOptions{.recent_localhost = way == Way::AsyncRecentLocalhost},
                     [&](boost::system::error_code ec, TallyOutcome o) {
                       // A failed exchange is expected inside the outcome, as a TallyError; the
                       // error code stays clear even then.
                       EXPECT_FALSE(ec);
                       ++calls;
                       outcome.emplace(std::move(o));
                     });
    }
    // The answer never comes before the call has returned.
    EXPECT_EQ(calls, 0);
    // Returns once no operation is pending, so by then the outcome is settled and the captured
    // references are no longer needed.
    ioc.run();
    EXPECT_EQ(calls, 1);
    // The expectation above records a failure but lets the function go on, so an empty outcome
    // must become an ordinary error before it is dereferenced.
    if (!outcome) return TallyError::http("no outcome");
    return std::move(*outcome);
  }
};

// The parameter is the way of asking: each TEST_P of this suite runs once for every entry of
// k_ways, with limits the test picks itself.
class TallyCall : public ::testing::TestWithParam<Way> {
 protected:
  Client client(TallyLimits limits) const { return Client{GetParam(), limits}; }
};

TEST(TallyError, DisplayTexts) {
  EXPECT_EQ(TallyError::not_reachable(9000).message(),
            "Tally is not reachable on port 9000. Is Tally Prime running?");
  EXPECT_EQ(TallyError::http("http://localhost:9000/: status code 500").message(),
            "HTTP call to Tally failed: http://localhost:9000/: status code 500");
  EXPECT_EQ(TallyError::not_reachable(9000).kind(), TallyError::Kind::NotReachable);
  // 65535 is the largest port number; a signed 16-bit field would not give it back.
  EXPECT_EQ(TallyError::not_reachable(65535).port(), 65535);
}

TEST_P(TallyCall, NothingListeningIsNotReachable) {
  const auto port = test::free_port();
  const auto r = client(k_fast).post_xml("<ENVELOPE/>", port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable);
  EXPECT_EQ(r.error().message(),
            "Tally is not reachable on port " + std::to_string(port) + ". Is Tally Prime running?");
}

// A listener that never accepts and whose accept queue is full: further
// connection attempts get no answer at all, like a hung Tally.
class FullListener {
 public:
  // Binds to port 0 on loopback so that the system picks a free port, then reads the real one back
  // from the local endpoint. The queue is filled by connecting without accepting.
  FullListener() : acceptor_(ioc_) {
    namespace net = boost::asio;
    acceptor_.open(net::ip::tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    // A kernel may hold more connections than the backlog asks for, so the number needed to fill
    // the queue is found by trying, up to 16 times.
    acceptor_.listen(0);
    const auto target = acceptor_.local_endpoint();
    port_ = target.port();
    // Connect until an attempt hangs: the queue is then full. A hung attempt
    // stays pending until the listener goes away.
    for (int i = 0; i < 16 && !full_; ++i) {
      clients_.push_back(std::make_unique<net::ip::tcp::socket>(ioc_));
      // Shared with the handler because a hung attempt outlives this iteration, and its handler
      // with it.
      auto done = std::make_shared<bool>(false);
      clients_.back()->async_connect(target, [done](boost::system::error_code) { *done = true; });
      // An attempt that completes, even with an error, is not a hung one. The first that stays
      // silent for 200 ms ends the loop, so that wait is spent at most once.
      full_ = !run_until(*done, std::chrono::milliseconds{200});
    }
  }
  std::uint16_t port() const { return port_; }
  bool full() const { return full_; }
  // Accepts whatever is queued; true if any of it carried bytes.
  bool any_data_received() {
    namespace net = boost::asio;
    // Takes one queued connection per turn. It ends with true at the first one that carried a
    // byte, or with false when no further connection arrives within 100 ms or accepting fails.
    for (;;) {
      net::ip::tcp::socket c{ioc_};
      bool accepted = false;
      boost::system::error_code accept_ec;
      acceptor_.async_accept(c, [&](boost::system::error_code ec) {
        accept_ec = ec;
        accepted = true;
      });
      // finish covers an accept that did not complete in time; accept_ec covers one that completed
      // with an error.
      if (!finish(accepted, std::chrono::milliseconds{100}, [&] { acceptor_.cancel(); }) || accept_ec) return false;
      char b;
      bool read = false;
      bool data = false;
      c.async_read_some(net::buffer(&b, 1), [&](boost::system::error_code ec, std::size_t n) {
        // A connection the client has closed reads as end of file, which sets the error code, and
        // so counts as carrying nothing.
        data = !ec && n > 0;
        read = true;
      });
      // The result is not needed, since data stays false after a cancelled read. The call itself
      // is: the handler refers to locals of this iteration and must have run before they go away.
      finish(read, std::chrono::milliseconds{100}, [&] { c.cancel(); });
      if (data) return true;
    }
  }

 private:
  // Runs handlers until `completed` is set or `limit` passes; whether it was
  // set.
  bool run_until(const bool& completed, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!completed && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work is stopped and would return at once without running
      // anything until it is restarted.
      if (ioc_.stopped()) ioc_.restart();
      // Runs at most one handler, which may belong to another operation, such as an earlier
      // connection attempt; hence the loop around it.
      ioc_.run_one_until(deadline);
    }
    return completed;
  }
  // As run_until, but an operation still pending at the end is cancelled
  // with `cancel` and its handler run before returning false.
  template <typename Cancel>
  bool finish(const bool& completed, std::chrono::milliseconds limit, Cancel cancel) {
    // The handler sets `completed` on this same thread, from within the loop, so a plain bool
    // reference is enough.
    if (run_until(completed, limit)) return true;
    cancel();
    // Cancelling only queues the handler with an error, so it still has to be run. There is no
    // time limit here: `cancel` must abort the very operation whose handler sets `completed`, or
    // this loop would not end.
    while (!completed) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one();
    }
    return false;
  }

  // Declared first and so destroyed last: the acceptor and the sockets refer to it, and must be
  // gone before it is.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients_;
};

TEST_P(TallyCall, HungListenerIsNotReachableWithinTheProbeLimit) {
  FullListener hung;
  if (!hung.full()) GTEST_SKIP() << "this kernel completes connections beyond the accept queue";
  // The probe limit is 300 ms and the next one 5000 ms. Ending in under 3 s therefore shows that
  // the shorter one stopped the call, with room for a slow machine.
  const TallyLimits limits{std::chrono::milliseconds{300}, std::chrono::milliseconds{5000},
                           std::chrono::milliseconds{2000}};
  const auto start = std::chrono::steady_clock::now();
  const auto r = client(limits).post_xml("<ENVELOPE/>", hung.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable);
  EXPECT_LT(elapsed, 3s);
  // Looks into the queued connections after the call: a probe that got no answer must not have
  // been followed by request bytes.
  EXPECT_FALSE(hung.any_data_received());
}

TEST_P(TallyCall, ProbeSendsNothingAndThePostIsExact) {
  FakeTally srv{[](const Request&) { return Response{200, "<ENVELOPE>ok</ENVELOPE>"}; }};
  // Control bytes and a NUL go through untouched: the body has a declared
  // length, not a terminator.
  static constexpr char k_xml[] = "<ENVELOPE>\n<NAME>K\xC4\x81veri</NAME>\r\n\x01\0</ENVELOPE>";
  // The length is given because the text holds a NUL, at which a string built from the pointer
  // alone would end. The subtracted 1 is the literal's own terminator.
  const std::string xml(k_xml, sizeof k_xml - 1);
  const auto r = client(k_fast).post_xml(xml, srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "<ENVELOPE>ok</ENVELOPE>");

  // The probe is a connection of its own that carries no request.
  EXPECT_EQ(srv.connection_count(), 2u);
  // An assertion, since the next line takes the first request out of the list.
  ASSERT_EQ(srv.request_count(), 1u);
  const Request req = srv.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/");
  EXPECT_EQ(req.header("content-type"), "text/xml");
  EXPECT_EQ(req.header("content-length"), std::to_string(xml.size()));
  // No "Expect: 100-continue": the body is sent without first waiting for the server's consent.
  // The large-body test checks the same, as some HTTP clients add the header only above a certain
  // size.
  EXPECT_EQ(req.header("expect"), std::nullopt);
  EXPECT_EQ(req.body, xml);
}

TEST_P(TallyCall, LargeBodyGoesThroughByteForByte) {
  std::string xml;
  while (xml.size() < 3 * 1024 * 1024) xml += "<LINE>0123456789 abcdefghij \xE2\x82\xB9 100.00</LINE>\n";
  // Echoing the body makes both directions carry just over 3 MiB, so one comparison covers sending
  // and receiving.
  FakeTally srv{[](const Request& req) { return Response{200, req.body}; }};
  const auto r = client(k_fast).post_xml(xml, srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), xml);
  EXPECT_EQ(srv.requests().at(0).header("expect"), std::nullopt);
}

struct StatusCase {
  int status;
  bool ok;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << "status " << c.status; }

class TallyClientStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TallyClientStatus, ErrorStatusesQuoteTheUrl) {
  const int status = GetParam().status;
  FakeTally srv{[status](const Request&) { return Response{status, "<ERROR>details</ERROR>"}; }};
  // The parameter of this suite is the status, so the ways are looped over here and the trace
  // names the one that failed.
  for (const Way way : k_ways) {
    SCOPED_TRACE(name_of(way));
    const auto r = Client{way, k_fast}.post_xml("<ENVELOPE/>", srv.port());
    if (GetParam().ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), "<ERROR>details</ERROR>");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), TallyError::Kind::Http);
      EXPECT_EQ(r.error().message(),
                "HTTP call to Tally failed: " + url_of(srv.port()) + ": status code " + std::to_string(status));
    }
  }
}

// 399 and 400 are the two sides of the border: below 400 the body is the answer, from 400 on the
// status is an error and the body is not reported. The 399 carries no Location and is not taken
// for a redirect.
INSTANTIATE_TEST_SUITE_P(Cases, TallyClientStatus,
                         ::testing::Values(StatusCase{500, false}, StatusCase{400, false}, StatusCase{404, false},
                                           StatusCase{503, false}, StatusCase{200, true}, StatusCase{202, true},
                                           StatusCase{399, true}));

TEST_P(TallyCall, EmptyBodyIsSuccess) {
  FakeTally srv{[](const Request&) { return Response{200, ""}; }};
  const auto r = client(k_fast).post_xml("<ENVELOPE/>", srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "");
}

// Traced through: the byte FF becomes U+FFFD, the raw 04 and &#4; vanish, &#65; stays, and C3, cut
// off by the following <, becomes another U+FFFD.
TEST_P(TallyCall, AnswerIsRepairedAndCleaned) {
  FakeTally srv{[](const Request&) { return Response{200, "<A>x\xFF\x04&#4;&#65;y\xC3</A>"}; }};
  const auto r = client(k_fast).post_xml("<ENVELOPE/>", srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "<A>x\xEF\xBF\xBD&#65;y\xEF\xBF\xBD</A>");
}

TEST_P(TallyCall, GzipBodyIsDecoded) {
  FakeTally srv{[](const Request&) {
    Response resp{200, "<ENVELOPE>compressed \xE2\x82\xB9</ENVELOPE>"};
    resp.gzip = true;
    return resp;
  }};
  const auto r = client(k_fast).post_xml("<ENVELOPE/>", srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "<ENVELOPE>compressed \xE2\x82\xB9</ENVELOPE>");
  // The fake is told to compress whatever the request says, so the offer of gzip is checked
  // separately.
  EXPECT_NE(srv.requests().at(0).header("accept-encoding").value_or("").find("gzip"), std::string::npos);
}

// Two redirects in a row, and the last answer echoes the body: <R/> in the result shows that it
// was sent again each time. The three requests do not include the probe, which sends none.
TEST_P(TallyCall, RedirectsAreFollowed) {
  FakeTally srv{[](const Request& req) {
    if (req.target == "/") return Response{307, "", "text/plain", {{"Location", "/next"}}};
    if (req.target == "/next") return Response{308, "", "text/plain", {{"Location", "/last"}}};
    return Response{200, "<ENVELOPE>" + req.body + "</ENVELOPE>"};
  }};
  const auto r = client(k_fast).post_xml("<R/>", srv.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "<ENVELOPE><R/></ENVELOPE>");
  EXPECT_EQ(srv.request_count(), 3u);
}

// 301, 302 and 303 turn the POST into a GET without a body; 307 and 308
// repeat the POST. The location may name the server in full, by the name
// localhost or by the address that answered (the fake listens on 127.0.0.1
// only).
TEST_P(TallyCall, RedirectsKeepOrDropThePost) {
  enum class Location { Relative, ByName, ByAddress };
  struct Case {
    int status;
    Location location;
    // Method, a space, then the body, so "GET " with its trailing space means an empty body.
    std::string seen;
  };
  const Case cases[] = {
      {307, Location::Relative, "POST <R/>"}, {308, Location::ByName, "POST <R/>"},
      {301, Location::Relative, "GET "},      {302, Location::ByName, "GET "},
      {303, Location::ByName, "GET "},        {307, Location::ByAddress, "POST <R/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeTally srv{[&c](const Request& req) {
      if (req.target == "/") {
        const std::string host = req.header("host").value_or("");
        // Keeps the colon: "localhost:9000" gives ":9000", which is put straight after the address
        // below.
        const std::string port = host.substr(host.rfind(':'));
        const std::string next = c.location == Location::Relative ? "/next"
                                 : c.location == Location::ByName ? "http://" + host + "/next"
                                                                   : "http://127.0.0.1" + port + "/next";
        return Response{c.status, "", "text/plain", {{"Location", next}}};
      }
      return Response{200, "<SEEN>" + req.method + " " + req.body + "</SEEN>"};
    }};
    const auto r = client(k_fast).post_xml("<R/>", srv.port());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), "<SEEN>" + c.seen + "</SEEN>");
  }
}

TEST_P(TallyCall, RedirectLoopEndsInHttpError) {
  FakeTally srv{[](const Request&) { return Response{302, "", "text/plain", {{"Location", "/"}}}; }};
  const auto r = client(k_fast).post_xml("<R/>", srv.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::Http);
  EXPECT_NE(r.error().message().find("redirect"), std::string::npos) << r.error().message();
  // The first request and five redirections.
  EXPECT_EQ(srv.request_count(), 6u);
}

// The connection succeeds and only the answer is missing, so the error is Http and not
// NotReachable. The second limit, 300 ms, must end the call long before the 60 s delay; the 10 s
// bound leaves slack.
TEST_P(TallyCall, StalledTallyEndsAtTheDeadline) {
  FakeTally srv{[](const Request&) {
    Response resp{200, "late"};
    resp.delay = 60s;
    return resp;
  }};
  const TallyLimits limits{std::chrono::milliseconds{2000}, std::chrono::milliseconds{300},
                           std::chrono::milliseconds{2000}};
  const auto start = std::chrono::steady_clock::now();
  const auto r = client(limits).post_xml("<R/>", srv.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::Http);
  EXPECT_NE(r.error().message().find("Timeout"), std::string::npos) << r.error().message();
  EXPECT_LT(elapsed, 10s);
}

// Answers as they arrive on the wire: those that break off or cannot be
// decoded end in Http, never in a partial success; the others give their
// text.
struct RawCase {
  const char* name;
  std::string raw;
  std::optional<std::string> text;  // nothing: an Http error
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class TallyClientRawAnswer : public ::testing::TestWithParam<RawCase> {};

TEST_P(TallyClientRawAnswer, GivesItsTextOrAnHttpError) {
  const std::string raw = GetParam().raw;
  FakeTally srv{[raw](const Request&) {
    Response resp;
    resp.raw = raw;
    return resp;
  }};
  for (const Way way : k_ways) {
    SCOPED_TRACE(name_of(way));
    const auto r = Client{way, k_fast}.post_xml("<R/>", srv.port());
    // Asks whether a text is expected, not whether it is empty: "" is a success with no content,
    // and only nullopt means an error.
    if (GetParam().text) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), *GetParam().text);
      continue;
    }
    ASSERT_FALSE(r.ok()) << "got: " << r.value();
    EXPECT_EQ(r.error().kind(), TallyError::Kind::Http);
    // A search from position 0 that must match at 0, that is, a prefix test. The rest of the
    // wording is left open, as it depends on what went wrong.
    EXPECT_EQ(r.error().message().rfind("HTTP call to Tally failed: ", 0), 0u);
  }
}

// Changes one byte in the middle and one just after the 10-byte fixed gzip header. XOR with a
// nonzero value is sure to change a byte, and even if both hit the same one, 0x55 and 0xFF combine
// to 0xAA. Content-Length matches the damaged data, so the failure comes from decoding and not
// from a short body.
std::string corrupt_gzip() {
  std::string z = tally_sim::gzip(std::string(4000, 'x') + "<ENVELOPE/>");
  z[z.size() / 2] = static_cast<char>(z[z.size() / 2] ^ 0x55);
  z[12] = static_cast<char>(z[12] ^ 0xFF);
  return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z;
}

// Held as a std::string so that appending it keeps any NUL among the compressed bytes.
const std::string k_packed = tally_sim::gzip("<ENVELOPE>packed</ENVELOPE>");

// The broken bodies differ in where they fail. <ENVELOPE> is 10 bytes: short of the declared 100,
// and short of the chunk size 10, which is hexadecimal for 16. In "not gzip at all" the length is
// exactly 10, so the body is complete and only unpacking can fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, TallyClientRawAnswer,
    ::testing::Values(RawCase{"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<ENVELOPE>", std::nullopt},
                      // A length beyond any memory: the answer's storage is
                      // not sized from it.
                      RawCase{"truncated body of a terabyte",
                              "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n<ENVELOPE>", std::nullopt},
                      RawCase{"truncated chunked body",
                              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n<ENVELOPE>", std::nullopt},
                      RawCase{"corrupt gzip", corrupt_gzip(), std::nullopt},
                      RawCase{"not gzip at all",
                              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n<ENVELOPE>", std::nullopt},
                      RawCase{"closed without an answer", "", std::nullopt},
                      RawCase{"garbage status line", "NONSENSE\r\n\r\n", std::nullopt},
                      // An answer without a body needs no unpacking, whatever
                      // its label says.
                      RawCase{"empty body labelled gzip",
                              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", ""},
                      RawCase{"204 labelled gzip", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", ""},
                      RawCase{"empty deflate body read to the end of the stream",
                              "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nConnection: close\r\n\r\n", ""},
                      RawCase{"gzip read to the end of the stream",
                              "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + k_packed,
                              "<ENVELOPE>packed</ENVELOPE>"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts no spaces in test names, so "corrupt gzip" becomes "corrupt_gzip"; case
      // names must stay distinct after this. The cast is needed because isalnum is undefined for
      // negative char values.
      for (auto& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_P(TallyCall, ConcurrentCallsShareNothing) {
  FakeTally srv{[](const Request& req) { return Response{200, "<ECHO>" + req.body + "</ECHO>"}; }};
  const Client client = this->client(k_fast);
  // Declared after the server and the client, so it is destroyed before them. A future from
  // std::async waits for its thread in its destructor, so an assertion that leaves the test early
  // does not pull either from under a running call.
  std::vector<std::future<Result<std::string, TallyError>>> calls;
  for (int i = 0; i < 8; ++i) {
    // launch::async forces a thread for each call; the default policy could put them off until
    // get() and run them one after another.
    calls.push_back(std::async(std::launch::async, [&client, &srv, i] {
      return client.post_xml("<N>" + std::to_string(i) + "</N>", srv.port());
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto r = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each body carries its own number, so an answer delivered to the wrong call would show up
    // here.
    EXPECT_EQ(r.value(), "<ECHO><N>" + std::to_string(i) + "</N></ECHO>");
  }
  EXPECT_EQ(srv.request_count(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Ways, TallyCall, ::testing::ValuesIn(k_ways),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace vemra::tally
