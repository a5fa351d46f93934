// End-to-end on a machine shared by several users: another account's
// listener on the connector's Tally port gets nothing, every command is
// "Tally is not running", and the log says so once when it starts and once
// when this user's own Tally takes the port.
#include <gtest/gtest.h>

#include <optional>

#include "e2e/peers.hpp"
#include "support/probes/child_process.hpp"
#include "support/probes/other_user.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::count_of;
using test::TallySim;
using test::TempDir;
using test::wait_until;

TEST(SharedMachineE2E, AnotherUsersListenerIsRefusedAndToldOnce) {
  if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to listen as another user (uid 65534)";
  TempDir tmp;
  std::optional<probes::OtherUserListener> squatter;
  squatter.emplace("127.0.0.1", "<ENVELOPE><COMPANY><NAME>SQUATTER</NAME></COMPANY></ENVELOPE>");
  const std::uint16_t port = squatter->port();
  CloudSim cloud{tmp.path()};
  Connector conn{tmp.path(), test::config_text(port, test::ws_url(cloud.port()))};

  // Several heartbeats, each with a company-list call to Tally, and a command.
  ASSERT_TRUE(wait_until([&] { return cloud.messages("heartbeat").size() >= 3; }, 15s));
  for (const auto& hb : cloud.messages("heartbeat")) {
    EXPECT_EQ(hb["tally_online"], false);
    EXPECT_TRUE(hb["companies"].empty());
  }
  cloud.send(test::command("c1", test::k_voucher, std::string{"key-1"}));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 1; }));
  const auto result = cloud.messages("command_result")[0];
  EXPECT_EQ(result["status"], "tally_offline");
  EXPECT_EQ(result["error"], "Tally is not running");
  const auto seen = squatter->seen();
  EXPECT_EQ(seen.connections, 0u);
  EXPECT_EQ(seen.requests, 0u);
  const std::string refusing = "Tally port " + std::to_string(port) + ": the listener on 127.0.0.1:" +
                               std::to_string(port) + " belongs to another user";
  EXPECT_EQ(count_of(conn.log(), refusing), 1u) << conn.log();
  EXPECT_NE(conn.log().find(" WARN vemra_tally::wss: " + refusing), std::string::npos) << conn.log();

  // The other user's program goes; this user's Tally starts on the port.
  squatter.reset();
  TallySim own{tmp.path(), {"--port", std::to_string(port)}};
  const std::size_t before = cloud.messages("heartbeat").size();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto beats = cloud.messages("heartbeat");
        return beats.size() > before && beats.back()["tally_online"] == true;
      },
      15s));
  ASSERT_TRUE(conn.wait_log("is no longer in the way"));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("heartbeat").size() >= before + 3; }, 15s));
  const std::string log = conn.log();
  EXPECT_EQ(count_of(log, refusing), 1u) << log;
  EXPECT_EQ(count_of(log, "is no longer in the way"), 1u) << log;
}

}  // namespace
}  // namespace vemra
