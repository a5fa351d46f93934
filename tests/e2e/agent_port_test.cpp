// End-to-end: the legacy agent is optional. With its port held by another
// program the connector says so in its log and goes on with its main job,
// the cloud link.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "e2e/peers.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::TallySim;
using test::TempDir;
using test::command;
using test::config_text;
using test::wait_until;
using test::ws_url;

TEST(AgentPortE2E, AgentPortTakenLeavesTheCloudLinkRunning) {
  // Another program's listener on the agent's fixed port, without address
  // reuse. Should something else hold the port already, it is taken all the
  // same.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder{ioc};
  holder.open(boost::asio::ip::tcp::v4());
  boost::system::error_code ec;
  holder.bind({boost::asio::ip::address_v4::loopback(), 9100}, ec);
  if (!ec) holder.listen(1, ec);
  ASSERT_TRUE(!ec || ec == boost::asio::error::address_in_use) << ec.message();

  TempDir tmp, home;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  std::string config = config_text(tally.port(), ws_url(cloud.port()));
  config.replace(config.find("legacy_https = false"), 20, "legacy_https = true");
  // HOME: the agent registers its certificate in the user's NSS database.
  Connector conn{tmp.path(), config, {{"HOME", home.path().string()}}};

  // The port is tried again for two minutes (a lingering connection of a
  // connector that just ended can hold it that long); the log says so at once.
  ASSERT_TRUE(conn.wait_log(" WARN vemra_tally::agent: the legacy HTTPS agent's address 127.0.0.1:9100 is in use",
                            30s))
      << conn.log();
  EXPECT_TRUE(conn.logged("Address already in use; trying again for up to 120 s\n")) << conn.log();
  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }, 30s)) << conn.log();
  cloud.send(command("after-agent", test::k_voucher, std::string{"key-1"}));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 1; }, 30s)) << conn.log();
  EXPECT_EQ(cloud.messages("command_result")[0]["status"], "success");
  // Still running, still connected, heartbeats going on.
  const std::size_t beats = cloud.messages("heartbeat").size();
  ASSERT_TRUE(wait_until([&] { return cloud.messages("heartbeat").size() > beats; }, 10s));
  EXPECT_TRUE(conn.running());
  EXPECT_TRUE(cloud.events("disconnected").empty());
  EXPECT_FALSE(conn.logged("HTTPS agent listening"));
}

}  // namespace
}  // namespace vemra
