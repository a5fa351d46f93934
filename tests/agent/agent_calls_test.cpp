// The Tally calls of the agent's connections: an HTTP/2 stream that is
// reset, or a connection of either protocol that goes away, stops its calls
// at Tally, and one HTTP/2 connection runs at most eight calls at once while
// its further streams wait. Observed from a fake Tally that holds every
// request until told to answer it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "agent_fixture.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using test_support::AgentProcess;
using test_support::TlsClient;

// A Tally that reads each request whole and then answers only when told,
// noting which requests' connections the agent closed before the answer.
class HoldingTally {
 public:
  HoldingTally() : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}), port_(acceptor_.local_endpoint().port()) {
    accept();
    thread_ = std::thread{[this] { ioc_.run(); }};
  }
  ~HoldingTally() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  struct Counts {
    int arrived = 0;    // whole requests received
    int held = 0;       // of them, neither answered nor closed by the agent
    int most_held = 0;  // the largest `held` seen
    int dropped = 0;    // closed by the agent before their answer
  };
  Counts counts() const {
    std::lock_guard lock{mu_};
    return counts_;
  }

  // Answers the oldest request still held.
  void answer_one(std::string body) {
    net::post(ioc_, [this, body = std::move(body)] {
      for (auto& c : connections_) {
        if (!c->arrived || c->answered || c->gone) continue;
        c->answered = true;
        note([](Counts& n) { --n.held; });
        c->reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        net::async_write(c->socket, net::buffer(c->reply), [c](boost::system::error_code, std::size_t) {
          boost::system::error_code ignored;
          c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        });
        return;
      }
    });
  }

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string data;
    std::array<char, 4096> buffer{};
    std::string reply;
    bool arrived = false;
    bool answered = false;
    bool gone = false;
  };

  void note(const std::function<void(Counts&)>& change) {
    std::lock_guard lock{mu_};
    change(counts_);
    counts_.most_held = std::max(counts_.most_held, counts_.held);
  }

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      connections_.push_back(std::make_shared<Connection>(std::move(socket)));
      read(connections_.back());
      accept();
    });
  }

  static bool whole_request(const std::string& data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    const auto at = data.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
    return data.size() >= end + 4 + length;
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(net::buffer(c->buffer), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        // The connect probe's connection ends before a request; only a held
        // request's end counts.
        c->gone = true;
        if (c->arrived && !c->answered) note([](Counts& k) { --k.held, ++k.dropped; });
        return;
      }
      c->data.append(c->buffer.data(), n);
      if (!c->arrived && whole_request(c->data)) {
        c->arrived = true;
        note([](Counts& k) { ++k.arrived, ++k.held; });
      }
      read(c);
    });
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::list<std::shared_ptr<Connection>> connections_;  // on the loop's thread only
  mutable std::mutex mu_;
  Counts counts_;
  std::thread thread_;
};

// An HTTP/2 client (nghttp2) that can keep many streams open on one
// connection and reset any of them.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the close's error code (NGHTTP2_CANCEL for a reset)
    std::string request_body;
    std::size_t sent = 0;
  };

  explicit H2Client(std::uint16_t port) : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.set_verify_mode(ssl::verify_none);
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(stream_.native_handle(), alpn, sizeof alpn);
    stream_.next_layer().connect({net::ip::address_v4::loopback(), port});
    stream_.handshake(ssl::stream_base::client);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    nghttp2_session_client_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(ng_); }

  std::int32_t post(const std::string& path, const std::string& token, std::string body) {
    const std::string bearer = "Bearer " + token;
    const std::vector<std::pair<std::string, std::string>> headers{
        {":method", "POST"},          {":scheme", "https"},           {":authority", "127.0.0.1"},
        {":path", path},              {"authorization", bearer},      {"content-type", "text/xml"}};
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    const std::int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    streams_[id].request_body = std::move(body);
    return id;
  }

  void reset(std::int32_t id) { nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Ends the TCP connection without a word.
  void drop() {
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }

  const Stream& stream(std::int32_t id) { return streams_[id]; }

  // Sends what nghttp2 has queued and takes in what arrives until `done`
  // holds or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      flush();
      if (done()) return true;
      if (!reading_ && !broken_) {
        reading_ = true;
        stream_.async_read_some(net::buffer(in_), [this](boost::system::error_code ec, std::size_t n) {
          reading_ = false;
          if (ec) {
            broken_ = true;
            return;
          }
          nghttp2_session_mem_recv(ng_, in_.data(), n);
        });
      }
      ioc_.restart();
      ioc_.run_for(20ms);
    }
    return done();
  }

 private:
  static H2Client& self(void* ud) { return *static_cast<H2Client*>(ud); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    if (std::string_view{reinterpret_cast<const char*>(name), namelen} == ":status") {
      self(ud).streams_[frame->hd.stream_id].status =
          std::stoi(std::string{reinterpret_cast<const char*>(value), valuelen});
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* ud) {
    self(ud).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* ud) {
    auto& s = self(ud).streams_[id];
    s.closed = true;
    s.error = error;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* ud) {
    auto& s = self(ud).streams_[id];
    const std::size_t n = std::min(length, s.request_body.size() - s.sent);
    std::memcpy(buf, s.request_body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void flush() {
    if (writing_ || broken_) return;
    out_.clear();
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(ng_, &data)) > 0;) {
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) return;
    writing_ = true;
    net::async_write(stream_, net::buffer(out_), [this](boost::system::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) broken_ = true;
    });
  }

  net::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  nghttp2_session* ng_ = nullptr;
  std::array<std::uint8_t, 16384> in_{};
  std::string out_;
  bool reading_ = false;
  bool writing_ = false;
  bool broken_ = false;
  std::map<std::int32_t, Stream> streams_;
};

class AgentCalls : public ::testing::Test {
 protected:
  // The agent's own Tally port is never used: each request names the fake's.
  static void SetUpTestSuite() { agent_ = new AgentProcess{vemra::test::free_port()}; }
  static void TearDownTestSuite() { delete agent_; }

  std::string path() const { return "/tally?port=" + std::to_string(tally_.port()); }
  bool tally_sees(const std::function<bool(const HoldingTally::Counts&)>& pred,
                  std::chrono::milliseconds timeout = 20s) {
    return vemra::test::wait_until([&] { return pred(tally_.counts()); }, timeout);
  }

  static AgentProcess* agent_;
  HoldingTally tally_;
};
AgentProcess* AgentCalls::agent_ = nullptr;

TEST_F(AgentCalls, ResetStreamOrClosedConnectionEndsItsTallyCall) {
  H2Client client{agent_->port()};
  const auto first = client.post(path(), agent_->token(), "<FIRST/>");
  const auto second = client.post(path(), agent_->token(), "<SECOND/>");
  ASSERT_TRUE(client.run_until([&] { return tally_.counts().arrived == 2; })) << "both calls reached Tally";

  client.reset(first);
  EXPECT_TRUE(client.run_until([&] {
    const auto c = tally_.counts();
    return c.dropped == 1 && c.held == 1;
  })) << "Tally still holds the reset stream's request";

  // The other stream is unaffected and still gets Tally's answer.
  tally_.answer_one("<ANSWER/>");
  ASSERT_TRUE(client.run_until([&] { return client.stream(second).closed; }));
  EXPECT_EQ(client.stream(second).status, 200);
  EXPECT_EQ(client.stream(second).body, "<ANSWER/>");

  // A connection that goes away ends every call it has running.
  const auto third = client.post(path(), agent_->token(), "<THIRD/>");
  ASSERT_TRUE(client.run_until([&] { return tally_.counts().arrived == 3; }));
  EXPECT_FALSE(client.stream(third).closed);
  client.drop();
  EXPECT_TRUE(tally_sees([](const auto& c) { return c.dropped == 2 && c.held == 0; }))
      << "Tally still holds the request of a connection that is gone";
}

TEST_F(AgentCalls, NinthStreamWaitsForOneOfEightRunningCalls) {
  H2Client client{agent_->port()};
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(client.post(path(), agent_->token(), "<CALL/>"));
  ASSERT_TRUE(client.run_until([&] { return tally_.counts().arrived >= 8; })) << tally_.counts().arrived;
  // The eight reached Tally within moments of each other; a ninth that
  // started with them would have arrived by now.
  EXPECT_FALSE(client.run_until([&] { return tally_.counts().arrived > 8; }, 1500ms));
  for (const auto id : ids) EXPECT_FALSE(client.stream(id).closed);

  // A reset gives its place to the waiting stream.
  client.reset(ids.front());
  ASSERT_TRUE(client.run_until([&] { return tally_.counts().arrived == 9; }));
  EXPECT_EQ(tally_.counts().dropped, 1);

  for (int i = 0; i < 8; ++i) tally_.answer_one("<DONE/>");
  ASSERT_TRUE(client.run_until([&] {
    for (const auto id : ids) {
      if (!client.stream(id).closed) return false;
    }
    return true;
  }));
  EXPECT_EQ(client.stream(ids.front()).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.stream(ids[i]).status, 200);
    EXPECT_EQ(client.stream(ids[i]).body, "<DONE/>");
  }
  EXPECT_EQ(tally_.counts().most_held, 8);
}

std::string http1_tally(const std::string& path, const std::string& token, const std::string& body,
                        bool last = false) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (last ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// An HTTP/1.1 client that goes away while its call runs, with or without
// saying goodbye in TLS first, stops the call.
TEST_F(AgentCalls, Http1ClientThatGoesAwayEndsItsTallyCall) {
  for (const bool close_notify : {false, true}) {
    SCOPED_TRACE(close_notify ? "close_notify, then the TCP close" : "the TCP close alone");
    const int before = tally_.counts().dropped;
    net::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream{ioc, ctx};
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(stream.native_handle(), alpn, sizeof alpn);
    stream.next_layer().connect({net::ip::address_v4::loopback(), agent_->port()});
    stream.handshake(ssl::stream_base::client);
    net::write(stream, net::buffer(http1_tally(path(), agent_->token(), "<HELD/>")));
    ASSERT_TRUE(tally_sees([&](const auto& c) { return c.held == 1; }));
    if (close_notify) {
      // Sends close_notify; the agent's own is not waited for.
      stream.async_shutdown([](boost::system::error_code) {});
      ioc.run_for(200ms);
    }
    stream.next_layer().close();
    EXPECT_TRUE(tally_sees([&](const auto& c) { return c.dropped == before + 1 && c.held == 0; }))
        << "Tally still holds the request of a client that is gone";
  }
}

// A request sent while the call for the one before runs waits its turn on
// the same connection.
TEST_F(AgentCalls, Http1RequestSentDuringACallIsServedAfterIt) {
  TlsClient client{agent_->port(), "http/1.1"};
  ASSERT_FALSE(client.send(http1_tally(path(), agent_->token(), "<ONE/>")));
  ASSERT_TRUE(tally_sees([](const auto& c) { return c.held == 1; }));
  ASSERT_FALSE(client.send(http1_tally(path(), agent_->token(), "<TWO/>", /*last=*/true)));
  tally_.answer_one("<FIRST/>");
  ASSERT_TRUE(tally_sees([](const auto& c) { return c.arrived == 2 && c.held == 1; }));
  tally_.answer_one("<SECOND/>");
  std::string received;
  ASSERT_TRUE(client.read_until_closed(&received));
  const auto first = received.find("\r\n\r\n<FIRST/>HTTP/1.1 200 ");
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received;
  EXPECT_NE(first, std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n<SECOND/>")) << received;
  EXPECT_EQ(tally_.counts().dropped, 0);
}

}  // namespace
}  // namespace vemra::agent
