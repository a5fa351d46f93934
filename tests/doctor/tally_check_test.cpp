// The doctor's Tally check against fake Tallies on loopback: a tally_port
// that belongs to another user or session is named as such, a Tally of this
// user on another of the usual ports is the tally_port to set, an answer
// without companies is quoted, and the answer is kept as it came.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "doctor/local_checks.hpp"
#include "support/probes/child_process.hpp"
#include "support/probes/other_user.hpp"
#include "support/test_support.hpp"
#include "tally/fake_tally.hpp"

namespace vemra::doctor {
namespace {

namespace ip = boost::asio::ip;
using platform::ListenerOwner;
using test::FakeTally;
using test::Request;
using test::Response;

const std::string k_companies = "<ENVELOPE><COMPANY><NAME>OWN BOOKS</NAME></COMPANY></ENVELOPE>";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TallyCheckLimits scanning(std::vector<std::uint16_t> ports) {
  TallyCheckLimits limits;
  limits.connect = std::chrono::milliseconds{1000};
  limits.exchange = std::chrono::milliseconds{3000};
  limits.scan_ports = std::move(ports);
  return limits;
}

struct Case {
  std::string name;
  std::optional<ListenerOwner> configured;  // the owner on tally_port; nullopt: nothing listens there
  bool own_tally_elsewhere;
  std::vector<std::string> said;
  std::vector<std::string> not_said;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DoctorTallyOwner : public ::testing::TestWithParam<Case> {};

TEST_P(DoctorTallyOwner, NamesTheOwnerAndThePortToSet) {
  const Case& c = GetParam();
  std::optional<FakeTally> configured;
  if (c.configured) configured.emplace([](const Request&) { return Response{200, "<ENVELOPE>SQUATTER</ENVELOPE>"}; });
  const std::uint16_t port = configured ? configured->port() : static_cast<std::uint16_t>(test::free_port());
  FakeTally elsewhere{[](const Request&) { return Response{200, k_companies}; }};
  // Another program of this user that is not Tally, on a port scanned first.
  FakeTally not_tally{[](const Request&) { return Response{200, "<html>router</html>", "text/html"}; }};

  tally::ListenerRefusals refusals;
  tally::LocalTally local;
  local.addresses = [] { return std::vector<ip::address>{ip::make_address("127.0.0.1")}; };
  local.owner = [&](const ip::tcp::endpoint& e) {
    if (e.port() == port && c.configured) return *c.configured;
    if (e.port() == elsewhere.port()) return c.own_tally_elsewhere ? ListenerOwner::ours : ListenerOwner::other_user;
    return platform::listener_owner(e);
  };
  local.refusals = &refusals;
  const Check check = check_tally(port, scanning({port, not_tally.port(), elsewhere.port()}), local);
  EXPECT_EQ(check.outcome, Outcome::Fail);
  for (const auto& s : c.said) EXPECT_TRUE(contains(check.detail, s)) << s << " in: " << check.detail;
  for (const auto& s : c.not_said) EXPECT_FALSE(contains(check.detail, s)) << s << " in: " << check.detail;
  if (c.own_tally_elsewhere) {
    EXPECT_TRUE(contains(check.detail, "set tally_port = " + std::to_string(elsewhere.port()) + " in config.toml"))
        << check.detail;
  }
  if (configured && c.configured != ListenerOwner::ours) EXPECT_EQ(configured->connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorTallyOwner,
    ::testing::Values(
        Case{"OtherUser", ListenerOwner::other_user, true, {"belongs to another user", "tally_port"}, {"SQUATTER"}},
        Case{"OtherSession", ListenerOwner::other_session, true, {"belongs to a program in another session"}, {}},
        Case{"OtherUserAndNoOwnTally", ListenerOwner::other_user, false, {"belongs to another user"},
             {"set tally_port ="}},
        Case{"NothingListens", std::nullopt, true, {"nothing accepts connections"}, {"belongs to"}}),
    [](const auto& info) { return info.param.name; });

TEST(DoctorTally, OwnTallyPasses) {
  FakeTally own{[](const Request&) { return Response{200, k_companies}; }};
  const Check check = check_tally(own.port(), scanning({own.port()}));
  EXPECT_EQ(check.outcome, Outcome::Pass) << check.detail;
  EXPECT_TRUE(contains(check.detail, "OWN BOOKS")) << check.detail;
}

// A Tally that answers, but with nothing the connector reads as a company:
// the check says so and quotes the answer's start.
TEST(DoctorTally, AnAnswerWithoutCompaniesIsQuoted) {
  FakeTally unrelated{[](const Request&) { return Response{200, "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>"}; }};
  const Check check = check_tally(unrelated.port(), scanning({}));
  EXPECT_EQ(check.outcome, Outcome::Fail);
  EXPECT_TRUE(contains(check.detail, "answers, but no company could be read from the answer")) << check.detail;
  EXPECT_TRUE(contains(check.detail, "the whole answer, 57 bytes: \"<RESPONSE>Unknown Request, cannot be processed</RESPONSE>\""))
      << check.detail;
  EXPECT_TRUE(contains(check.detail, "--save-tally-answer FILE")) << check.detail;
}

// What the check keeps of tally_port's answer for --save-tally-answer: the
// head as received and the body before clean-up, chunks joined; an error
// status's head alone; never the answer of a port the scan asked.
TEST(DoctorTally, TheAnswerIsKeptAsItCame) {
  struct Case {
    std::string name;
    std::string sent;  // the whole answer on the wire
    std::string kept;
  };
  const std::string body = "<ENVELOPE><COMPANY><NAME>A\x04</NAME></COMPANY></ENVELOPE>";
  const std::vector<Case> cases{
      {"Chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-16\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n" + body.substr(0, 16) + "\r\n" + [&] {
         std::string rest = body.substr(16);
         char size[16];
         std::snprintf(size, sizeof size, "%zx", rest.size());
         return std::string{size} + "\r\n" + rest + "\r\n0\r\n\r\n";
       }(),
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-16\r\nTransfer-Encoding: chunked\r\n\r\n" + body},
      {"ErrorStatus", "HTTP/1.0 503 Busy\r\nContent-Length: 4\r\nRetry-After: 5\r\n\r\nbusy",
       "HTTP/1.0 503 Busy\r\nContent-Length: 4\r\nRetry-After: 5\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTally configured{[&](const Request&) {
      Response r;
      r.raw = c.sent;
      return r;
    }};
    FakeTally other{[](const Request&) { return Response{200, k_companies}; }};
    TallyCheckLimits limits = scanning({other.port()});
    std::vector<std::string> kept;
    limits.on_answer = [&](const tally::RawAnswer& a) { kept.push_back(std::string{a.head} + std::string{a.body}); };
    check_tally(configured.port(), limits);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], c.kept);
  }
}

// A real listener of another account on tally_port, the platform's own
// lookup, and this user's Tally on the next port.
TEST(DoctorTally, OtherAccountsListenerIsNamed) {
  if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to listen as another user (uid 65534)";
  probes::OtherUserListener squatter{"127.0.0.1", "<ENVELOPE><COMPANY><NAME>SQUATTER</NAME></COMPANY></ENVELOPE>"};
  FakeTally own{[](const Request&) { return Response{200, k_companies}; }};
  tally::ListenerRefusals refusals;
  tally::LocalTally local;
  local.addresses = [] { return std::vector<ip::address>{ip::make_address("127.0.0.1")}; };
  local.refusals = &refusals;
  const Check check = check_tally(squatter.port(), scanning({own.port()}), local);
  EXPECT_EQ(check.outcome, Outcome::Fail);
  EXPECT_TRUE(contains(check.detail, "belongs to another user")) << check.detail;
  EXPECT_TRUE(contains(check.detail, "set tally_port = " + std::to_string(own.port()))) << check.detail;
  EXPECT_FALSE(contains(check.detail, "SQUATTER")) << check.detail;
  EXPECT_EQ(squatter.seen().connections, 0u);
}

}  // namespace
}  // namespace vemra::doctor
