// Whose listener the exchange takes for Tally: the owner of each of
// localhost's addresses, asked before anything is sent there, over a fake
// lookup and, on this machine, over another user's real listener; and the
// record that tells each change of refusal once.
#include "tally/local_tally.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/probes/child_process.hpp"
#include "support/probes/other_user.hpp"
#include "support/test_support.hpp"
#include "tally/fake_tally.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {
namespace {

namespace ip = boost::asio::ip;
using platform::ListenerOwner;
using Kind = ListenerNotice::Kind;
using test::FakeTally;
using test::Request;
using test::Response;

const TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000},
                         std::chrono::milliseconds{2000}};

std::string owner_name(ListenerOwner o) {
  switch (o) {
    case ListenerOwner::ours: return "ours";
    case ListenerOwner::other_user: return "other_user";
    case ListenerOwner::other_session: return "other_session";
    case ListenerOwner::none: return "none";
    case ListenerOwner::unknown: return "unknown";
  }
  return "?";
}

// One probe after another: what each tells, per port.
TEST(ListenerRefusals, EachChangeIsToldOnce) {
  struct Step {
    std::uint16_t port;
    std::optional<ListenerOwner> refused;  // the owner the probe refused, if any
    std::optional<Kind> told;
    ListenerOwner told_owner = ListenerOwner::unknown;
  };
  const Step steps[] = {
      {9000, std::nullopt, std::nullopt},
      {9000, ListenerOwner::other_user, Kind::refusing, ListenerOwner::other_user},
      {9000, ListenerOwner::other_user, std::nullopt},
      {9000, ListenerOwner::other_user, std::nullopt},
      // Ports are apart.
      {9001, ListenerOwner::other_session, Kind::refusing, ListenerOwner::other_session},
      {9000, std::nullopt, Kind::accepting_again, ListenerOwner::other_user},
      {9000, std::nullopt, std::nullopt},
      {9001, ListenerOwner::other_session, std::nullopt},
      // Another owner in the way is a new start.
      {9001, ListenerOwner::other_user, Kind::refusing, ListenerOwner::other_user},
      {9001, std::nullopt, Kind::accepting_again, ListenerOwner::other_user},
      {9000, ListenerOwner::other_session, Kind::refusing, ListenerOwner::other_session},
  };
  std::vector<ListenerNotice> sunk;
  ListenerRefusals refusals{[&](const ListenerNotice& n) { sunk.push_back(n); }};
  std::size_t expected_sunk = 0;
  const auto address = ip::make_address("::1");
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    std::optional<ListenerRefusals::Refusal> refused;
    if (s.refused) refused = ListenerRefusals::Refusal{address, *s.refused};
    const auto notice = refusals.probe_ended(s.port, refused);
    ASSERT_EQ(notice.has_value(), s.told.has_value());
    if (!notice) continue;
    ++expected_sunk;
    EXPECT_EQ(notice->kind, *s.told);
    EXPECT_EQ(notice->port, s.port);
    EXPECT_EQ(notice->owner, s.told_owner);
    if (notice->kind == Kind::refusing) EXPECT_EQ(notice->address, address);
    ASSERT_EQ(sunk.size(), expected_sunk);
    EXPECT_EQ(sunk.back().kind, notice->kind);
  }
  // An unreadable owner is told each time and changes nothing.
  refusals.owner_unknown(9000, address);
  refusals.owner_unknown(9000, address);
  ASSERT_EQ(sunk.size(), expected_sunk + 2);
  EXPECT_EQ(sunk.back().kind, Kind::owner_unknown);
  EXPECT_FALSE(refusals.probe_ended(9000, ListenerRefusals::Refusal{address, ListenerOwner::other_session}));
}

TEST(ListenerRefusals, TextsNamePortAddressAndOwner) {
  const auto v6 = ip::make_address("::1");
  const auto v4 = ip::make_address("127.0.0.1");
  const std::string user = notice_text({Kind::refusing, 9000, v6, ListenerOwner::other_user});
  EXPECT_NE(user.find("Tally port 9000"), std::string::npos) << user;
  EXPECT_NE(user.find("[::1]:9000"), std::string::npos) << user;
  EXPECT_NE(user.find("another user"), std::string::npos) << user;
  EXPECT_NE(user.find("tally_port"), std::string::npos) << user;
  const std::string session = notice_text({Kind::refusing, 9005, v4, ListenerOwner::other_session});
  EXPECT_NE(session.find("127.0.0.1:9005"), std::string::npos) << session;
  EXPECT_NE(session.find("another session"), std::string::npos) << session;
  const std::string again = notice_text({Kind::accepting_again, 9000, {}, ListenerOwner::other_user});
  EXPECT_NE(again.find("Tally port 9000"), std::string::npos) << again;
  EXPECT_NE(again.find("no longer"), std::string::npos) << again;
  const std::string unknown = notice_text({Kind::owner_unknown, 9000, v4, ListenerOwner::unknown});
  EXPECT_NE(unknown.find("could not be read"), std::string::npos) << unknown;
}

// Two of localhost's addresses, in order, each with a fake Tally on the same
// port, and a fake owner for each.
struct OwnerCase {
  std::string name;
  ListenerOwner first;
  ListenerOwner second;
  std::string answered;  // "FIRST", "SECOND" or "" (NotReachable)
  std::optional<ListenerOwner> refused;
  std::vector<Kind> told;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class ExchangeOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ExchangeOwner, ProbeTakesOnlyThisUsersListener) {
  const OwnerCase& c = GetParam();
  FakeTally first{[](const Request&) { return Response{200, "FIRST"}; }};
  std::optional<FakeTally> second_holder;
  try {
    second_holder.emplace([](const Request&) { return Response{200, "SECOND"}; }, first.port(), "127.0.0.2");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "127.0.0.2 cannot be used here: " << e.what();
  }
  FakeTally& second = *second_holder;
  const auto a1 = ip::make_address("127.0.0.1");
  const auto a2 = ip::make_address("127.0.0.2");

  std::vector<ListenerNotice> told;
  ListenerRefusals refusals{[&](const ListenerNotice& n) { told.push_back(n); }};
  int lookups_of_localhost = 0;
  std::map<std::string, int> owner_asked;
  LocalTally local;
  local.addresses = [&] {
    ++lookups_of_localhost;
    return std::vector<ip::address>{a1, a2};
  };
  local.owner = [&](const ip::tcp::endpoint& e) {
    EXPECT_EQ(e.port(), first.port());
    ++owner_asked[e.address().to_string()];
    return e.address() == a1 ? c.first : c.second;
  };
  local.refusals = &refusals;

  const auto r = TallyClient{k_fast, local}.post_xml("<ENVELOPE/>", first.port());
  if (c.answered.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable);
    // The fixed text stays.
    EXPECT_EQ(r.error().message(),
              "Tally is not reachable on port " + std::to_string(first.port()) + ". Is Tally Prime running?");
    EXPECT_EQ(r.error().refused_owner(), c.refused);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.answered);
  }
  // A refused listener gets nothing at all, not even the probe; the one that
  // answered got the probe and the request, and the address after it was
  // never asked about.
  const auto expect_traffic = [&](FakeTally& srv, ListenerOwner owner, const std::string& name) {
    SCOPED_TRACE(name);
    const bool refused = owner == ListenerOwner::other_user || owner == ListenerOwner::other_session;
    const bool used = c.answered == name;
    EXPECT_EQ(srv.request_count(), used ? 1u : 0u);
    if (refused) EXPECT_EQ(srv.connection_count(), 0u);
    if (used) EXPECT_EQ(srv.connection_count(), 2u);
  };
  expect_traffic(first, c.first, "FIRST");
  expect_traffic(second, c.second, "SECOND");
  EXPECT_EQ(owner_asked["127.0.0.1"], 1);
  EXPECT_EQ(owner_asked["127.0.0.2"], c.answered == "FIRST" ? 0 : 1);
  EXPECT_EQ(lookups_of_localhost, 1);

  std::vector<Kind> kinds;
  for (const auto& n : told) kinds.push_back(n.kind);
  EXPECT_EQ(kinds, c.told);
  if (!told.empty() && told.front().kind == Kind::refusing) {
    EXPECT_EQ(told.front().port, first.port());
    EXPECT_EQ(told.front().address, a1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ExchangeOwner,
    ::testing::Values(
        OwnerCase{"Ours", ListenerOwner::ours, ListenerOwner::other_user, "FIRST", std::nullopt, {}},
        OwnerCase{"OtherUserThenOurs", ListenerOwner::other_user, ListenerOwner::ours, "SECOND", std::nullopt,
                  {Kind::refusing}},
        OwnerCase{"OtherSessionThenOurs", ListenerOwner::other_session, ListenerOwner::ours, "SECOND",
                  std::nullopt, {Kind::refusing}},
        // An owner that cannot be read is used as before owners were asked.
        OwnerCase{"UnknownIsUsed", ListenerOwner::unknown, ListenerOwner::ours, "FIRST", std::nullopt,
                  {Kind::owner_unknown}},
        OwnerCase{"NoneOfOurs", ListenerOwner::other_user, ListenerOwner::other_session, "",
                  ListenerOwner::other_user, {Kind::refusing}},
        OwnerCase{"OtherSessionAndUnknown", ListenerOwner::other_session, ListenerOwner::unknown, "SECOND",
                  std::nullopt, {Kind::owner_unknown, Kind::refusing}}),
    [](const auto& info) { return info.param.name; });

// Refusing, then the other user's listener goes: one notice each way over
// many calls.
TEST(ExchangeOwner, RefusingStartsAndEndsOnceOverManyCalls) {
  FakeTally srv{[](const Request&) { return Response{200, "<ENVELOPE/>"}; }};
  ListenerOwner owner = ListenerOwner::other_user;
  std::vector<ListenerNotice> told;
  ListenerRefusals refusals{[&](const ListenerNotice& n) { told.push_back(n); }};
  LocalTally local;
  local.addresses = [] { return std::vector<ip::address>{ip::make_address("127.0.0.1")}; };
  local.owner = [&](const ip::tcp::endpoint&) { return owner; };
  local.refusals = &refusals;
  const TallyClient client{k_fast, local};
  for (int i = 0; i < 5; ++i) {
    const auto r = client.post_xml("<ENVELOPE/>", srv.port());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().refused_owner(), ListenerOwner::other_user);
  }
  owner = ListenerOwner::ours;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.post_xml("<ENVELOPE/>", srv.port()).ok());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].kind, Kind::refusing);
  EXPECT_EQ(told[1].kind, Kind::accepting_again);
  EXPECT_EQ(srv.request_count(), 5u);
}

// The request goes to the address the probe checked, and to no other of
// localhost's addresses when that one then fails: here the first address's
// listener has room for one connection only (the probe's), and the second
// address, never checked, has a listener of someone else.
TEST(ExchangeOwner, RequestGoesOnlyToTheCheckedAddress) {
  boost::asio::io_context ioc;
  ip::tcp::acceptor narrow{ioc};
  narrow.open(ip::tcp::v4());
  narrow.bind({ip::make_address("127.0.0.1"), 0});
  narrow.listen(0);
  const std::uint16_t port = narrow.local_endpoint().port();
  std::optional<FakeTally> squatter;
  try {
    squatter.emplace([](const Request&) { return Response{200, "SQUATTER"}; }, port, "127.0.0.2");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "127.0.0.2 cannot be used here: " << e.what();
  }
  LocalTally local;
  local.addresses = [] { return std::vector<ip::address>{ip::make_address("127.0.0.1"), ip::make_address("127.0.0.2")}; };
  // Whoever asks about the second address: the probe never gets that far.
  local.owner = [](const ip::tcp::endpoint& e) {
    return e.address() == ip::make_address("127.0.0.1") ? ListenerOwner::ours : ListenerOwner::other_user;
  };
  ListenerRefusals refusals;
  local.refusals = &refusals;
  const TallyLimits limits{std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000},
                           std::chrono::milliseconds{300}};
  const auto r = TallyClient{limits, local}.post_xml("<ENVELOPE/>", port);
  ASSERT_FALSE(r.ok()) << "answered: " << r.value();
  // The request's connection was taken although nobody accepts it there.
  if (r.error().message().find("Timeout was reached") != std::string::npos) {
    GTEST_SKIP() << "this kernel completes connections beyond the accept queue";
  }
  EXPECT_EQ(r.error().kind(), TallyError::Kind::Http) << r.error().message();
  EXPECT_NE(r.error().message().find("Couldn't connect to server"), std::string::npos) << r.error().message();
  EXPECT_EQ(squatter->connection_count(), 0u);
  EXPECT_EQ(squatter->request_count(), 0u);
}

// On this machine, with the platform's own lookup: a real listener of
// another account.
class OtherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to listen as another user (uid 65534)";
  }
};

TEST_F(OtherAccount, ListenerReceivesNothingAndTheCallIsNotReachable) {
  probes::OtherUserListener squatter{"127.0.0.1", "<ENVELOPE><COMPANY><NAME>SQUATTER</NAME></COMPANY></ENVELOPE>"};
  EXPECT_EQ(platform::listener_owner({ip::make_address("127.0.0.1"), squatter.port()}), ListenerOwner::other_user);
  std::vector<ListenerNotice> told;
  ListenerRefusals refusals{[&](const ListenerNotice& n) { told.push_back(n); }};
  LocalTally local;
  local.addresses = [] { return std::vector<ip::address>{ip::make_address("127.0.0.1")}; };
  local.refusals = &refusals;
  const auto r = TallyClient{k_fast, local}.post_xml("<ENVELOPE/>", squatter.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable);
  EXPECT_EQ(r.error().refused_owner(), ListenerOwner::other_user);
  const auto seen = squatter.seen();
  EXPECT_EQ(seen.connections, 0u);
  EXPECT_EQ(seen.requests, 0u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, Kind::refusing);
  EXPECT_EQ(told[0].owner, ListenerOwner::other_user);
}

// A standard hosts file lists ::1 first: another user listening there beside
// this user's IPv4-only Tally must not get the call.
TEST_F(OtherAccount, SquatterOnIpv6BesideOursOnIpv4) {
  FakeTally ours{[](const Request&) { return Response{200, "OURS"}; }};
  std::optional<probes::OtherUserListener> squatter;
  try {
    squatter.emplace("::1", "SQUATTER", ours.port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "::1 cannot be used here: " << e.what();
  }
  ListenerRefusals refusals;
  LocalTally local;
  local.addresses = [] { return std::vector<ip::address>{ip::make_address("::1"), ip::make_address("127.0.0.1")}; };
  local.refusals = &refusals;
  const auto r = TallyClient{k_fast, local}.post_xml("<ENVELOPE/>", ours.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "OURS");
  EXPECT_EQ(ours.request_count(), 1u);
  const auto seen = squatter->seen();
  EXPECT_EQ(seen.connections, 0u);
  EXPECT_EQ(seen.requests, 0u);
}

// The platform's answers for this user's own listener and for a port nothing
// listens on.
TEST(ListenerOwnerLookup, OursAndNone) {
  FakeTally ours{[](const Request&) { return Response{200, ""}; }};
  EXPECT_EQ(owner_name(platform::listener_owner({ip::make_address("127.0.0.1"), ours.port()})), "ours");
  // A wildcard listener answers for every address of its family.
  boost::asio::io_context ioc;
  ip::tcp::acceptor any{ioc, {ip::address_v4::any(), 0}};
  EXPECT_EQ(owner_name(platform::listener_owner({ip::make_address("127.0.0.1"), any.local_endpoint().port()})),
            "ours");
  const auto free = static_cast<std::uint16_t>(test::free_port());
  EXPECT_EQ(owner_name(platform::listener_owner({ip::make_address("127.0.0.1"), free})), "none");
}

}  // namespace
}  // namespace vemra::tally
