// How HTTP/1.1 connections end after an answer the client did not wait for:
// a client that writes its whole body before reading still reads the answer,
// heads the parser refuses are answered, and a client that never stops
// sending is cut off within the agent's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/router.hpp"
#include "agent_fixture.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

using namespace std::string_literals;
using test_support::AgentProcess;
using test_support::TlsClient;

const std::string k_limit_text = "Failed to buffer the request body: length limit exceeded";
const std::string k_unauthorized = R"({"error":"missing or invalid Authorization: Bearer <token> header","ok":false})";

std::string chunked(std::size_t total) {
  const std::string piece(64 * 1024, 'x');
  std::string out;
  for (std::size_t sent = 0; sent < total; sent += piece.size()) out += "10000\r\n" + piece + "\r\n";
  return out + "0\r\n\r\n";
}

// The agent with the product's bounds for what it reads after an early answer.
class AgentEarlyAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new AgentProcess{vemra::test::free_port()}; }
  static void TearDownTestSuite() { delete agent_; }
  static AgentProcess* agent_;
};
AgentProcess* AgentEarlyAnswer::agent_ = nullptr;

// Each client writes its whole request, body included, before it reads a
// byte, as Python's http.client and Node's https.request do. The agent has
// answered long before; the answer must survive until the client reads it.
TEST_F(AgentEarlyAnswer, ClientThatSendsTheWholeBodyFirstReadsTheAnswer) {
  struct Case {
    const char* name;
    std::string head;  // "%T": the agent's token
    std::string body;
    std::string status_line;
    std::string answer;
  };
  const Case cases[] = {
      {"OversizedBody",
       "POST /tally HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %T\r\nContent-Type: application/json\r\n"
       "Content-Length: 10485761\r\n\r\n",
       std::string(BODY_LIMIT + 1, 'x'), "HTTP/1.1 413 ", k_limit_text},
      {"NoTokenMiBBody",
       "POST /tally HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1048576\r\n\r\n",
       std::string(1024 * 1024, '<'), "HTTP/1.1 401 ", k_unauthorized},
      {"OversizedChunkedBody",
       "POST /tally HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %T\r\nContent-Type: text/xml\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       chunked(BODY_LIMIT + 1024 * 1024), "HTTP/1.1 413 ", k_limit_text},
      {"UnknownPathWithBody",
       "PUT /nope HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %T\r\nContent-Length: 2097152\r\n\r\n",
       std::string(2 * 1024 * 1024, 'x'), "HTTP/1.1 404 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head;
    if (const auto at = head.find("%T"); at != std::string::npos) head.replace(at, 2, agent_->token());
    TlsClient client{agent_->port(), "http/1.1"};
    ASSERT_FALSE(client.send(head));
    const auto sent = client.send(c.body);
    ASSERT_FALSE(sent) << "the body did not get through: " << sent.message();
    std::string received;
    EXPECT_TRUE(client.read_until_closed(&received));
    EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 200);
    EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n" + c.answer)) << received;
  }
}

// Heads the parser refuses get an answer before the connection ends.
TEST_F(AgentEarlyAnswer, RefusedHeadsAreAnswered) {
  const std::string big(70 * 1024, 'a');
  const std::string too_large = R"({"error":"request head too large","ok":false})";
  const std::string malformed = R"({"error":"malformed request: )";
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string answer;  // the body, or its beginning for 400
  };
  const Case cases[] = {
      {"HeadOverLimit", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 ", too_large},
      {"UriOverLimit", "GET /health?" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 ", too_large},
      {"LengthThenChunked",
       "POST /tally HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", malformed},
      {"ChunkedThenLength",
       "POST /tally HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", malformed},
      {"TwoLengths", "POST /tally HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n<E/>x",
       "HTTP/1.1 400 ", malformed},
      {"NulInValue", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, "HTTP/1.1 400 ",
       malformed},
      {"NotHttp", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 ", malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client{agent_->port(), "http/1.1"};
    const auto sent = client.send(c.request);
    ASSERT_FALSE(sent) << sent.message();
    std::string received;
    EXPECT_TRUE(client.read_until_closed(&received));
    EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 200);
    EXPECT_NE(received.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("\r\n\r\n" + c.answer), std::string::npos) << received;
  }
}

// A client that keeps sending after its answer (a 401: it has no token), for
// as long as it may. Returns the bytes it got through before the agent cut it
// off, or std::nullopt when it was still going after `cap` bytes or got stuck.
std::optional<std::size_t> send_until_cut(std::uint16_t port, std::size_t cap) {
  TlsClient client{port, "http/1.1"};
  if (client.send("POST /tally HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1099511627776\r\n\r\n")) {
    return std::nullopt;
  }
  const std::string block(256 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < cap) {
    const auto ec = client.send(block);
    if (ec == boost::asio::error::timed_out) return std::nullopt;
    if (ec) return sent;
    sent += block.size();
  }
  return std::nullopt;
}

TEST(AgentDrain, EndlessSenderIsCutAtTheByteBound) {
  constexpr std::size_t k_bound = 64 * 1024 * 1024;
  AgentProcess agent{vemra::test::free_port(), {"--drain-bytes", std::to_string(k_bound), "--drain-ms", "120000"}};
  const int pid = agent.process().pid();
  ASSERT_TRUE(test_support::only_listening(pid));
  const long rss_before = test_support::resident_kib(pid);

  constexpr int k_clients = 3;
  std::optional<std::size_t> sent[k_clients];
  std::atomic<int> running = k_clients;
  std::vector<std::thread> clients;
  for (int i = 0; i < k_clients; ++i) {
    clients.emplace_back([&, i] {
      sent[i] = send_until_cut(agent.port(), 1024 * 1024 * 1024);
      --running;
    });
  }
  long rss_most = rss_before;
  int sockets_most = 0;
  while (running > 0) {
    rss_most = std::max(rss_most, test_support::resident_kib(pid));
    sockets_most = std::max(sockets_most, test_support::open_sockets(pid) - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  for (auto& t : clients) t.join();

  for (const auto& s : sent) {
    ASSERT_TRUE(s.has_value()) << "a client was never cut off";
    // Everything up to the bound was read (less what the agent had already
    // buffered before it answered, which counts towards the bound); past it
    // only what the two kernels' socket buffers took.
    EXPECT_GE(*s + 1024 * 1024, k_bound);
    EXPECT_LE(*s, k_bound + 48 * 1024 * 1024);
  }
  // The drained bytes were never kept: three times the bound went through.
  EXPECT_LT(rss_most - rss_before, 32 * 1024) << "KiB of resident memory grew while draining";
  EXPECT_LE(sockets_most, k_clients);
  EXPECT_TRUE(test_support::only_listening(pid));
}

TEST(AgentDrain, EndlessSenderIsCutAtTheTimeBound) {
  AgentProcess agent{vemra::test::free_port(), {"--drain-bytes", "1099511627776", "--drain-ms", "300"}};
  const auto sent = send_until_cut(agent.port(), std::size_t{8} * 1024 * 1024 * 1024);
  EXPECT_TRUE(sent.has_value()) << "the client was never cut off";
}

}  // namespace
}  // namespace vemra::agent
