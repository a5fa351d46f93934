// End-to-end: the connector notices a cloud connection that died without a
// close, and does not mistake a long command for one.
#include <gtest/gtest.h>

#include "e2e/peers.hpp"
#include "e2e/relay.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::TallySim;
using test::TempDir;
using test::wait_until;

std::string config_with_heartbeat(std::uint16_t tally_port, std::uint16_t cloud_port, int heartbeat_secs) {
  return "tally_port = " + std::to_string(tally_port) + "\ncloud_url = \"" + test::ws_url(cloud_port) +
         "\"\nheartbeat_interval_secs = " + std::to_string(heartbeat_secs) +
         "\nlog_level = \"debug\"\nlegacy_https = false\n";
}

TEST(DeadLinkE2E, AFrozenPathIsNoticedAndTheConnectorComesBack) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  test::Relay relay{cloud.port()};
  Connector conn{tmp.path(), config_with_heartbeat(tally.port(), relay.port(), 5)};

  // The first heartbeat comes only after the connector has read auth_ok:
  // freezing on the cloud's own "authenticated" could hold auth_ok back and
  // test the opening's deadline instead of the silence rules.
  ASSERT_TRUE(wait_until([&] { return !cloud.messages("heartbeat").empty(); }, 15s));
  ASSERT_EQ(cloud.events("authenticated").size(), 1u);
  relay.freeze();
  const auto frozen_at = std::chrono::steady_clock::now();

  // Two periods and 15 s at most to notice, then the one-second wait.
  ASSERT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 2; }, 45s)) << conn.log();
  const auto back_after = std::chrono::steady_clock::now() - frozen_at;
  EXPECT_LT(back_after, 25s) << std::chrono::duration<double>(back_after).count() << " s";
  EXPECT_TRUE(conn.logged("WSS connection failed: nothing heard from the cloud service for ")) << conn.log();
  EXPECT_EQ(relay.connections(), 2u);
}

TEST(DeadLinkE2E, ALongCommandIsNotADeadLink) {
  TempDir tmp;
  // Commands take 40 s in Tally; the company list is answered at once.
  TallySim tally{tmp.path(), {"--command-delay-ms", "40000"}};
  CloudSim cloud{tmp.path()};
  Connector conn{tmp.path(), config_with_heartbeat(tally.port(), cloud.port(), 5)};

  ASSERT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 1; }, 15s));
  cloud.send(test::command("slow-1", test::k_voucher, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return !cloud.messages("command_result").empty(); }, 70s)) << conn.log();
  EXPECT_EQ(cloud.messages("command_result")[0]["command_id"], "slow-1");
  EXPECT_EQ(cloud.messages("command_result")[0]["status"], "success");
  // The link carries on: heartbeats keep coming on the same session.
  const auto heartbeats = cloud.messages("heartbeat").size();
  ASSERT_TRUE(wait_until([&] { return cloud.messages("heartbeat").size() > heartbeats; }, 10s));
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);
  EXPECT_FALSE(conn.logged("WSS connection failed")) << conn.log();
}

}  // namespace
}  // namespace vemra
