// The doctor's Tally check against fake Tallies on loopback: a tally_port
// that belongs to another user or session is named as such, and a Tally of
// this user on another of the usual ports is the tally_port to set.
#include <gtest/gtest.h>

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
