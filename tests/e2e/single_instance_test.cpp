// End-to-end: a second connector started by the same user finds the first
// one running and ends before it touches anything but the log, where it says
// why, while the first goes on serving the cloud's commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/peers.hpp"

namespace vemra {
namespace {

using test::k_voucher;

using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::Process;
using test::TallySim;
using test::TempDir;
using test::command;
using test::config_text;
using test::wait_until;
using test::ws_url;

Process::Env env_for(const TempDir& tmp) {
  return {{"LOCALAPPDATA", tmp.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
          {"NO_COLOR", "1"}};
}

std::size_t starts_in(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("starting\n"); at != std::string::npos; at = log.find("starting\n", at + 1)) ++n;
  return n;
}

TEST(SingleInstanceE2E, SecondCopyIsRefusedWhileTheFirstKeepsServing) {
  TempDir tmp;
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path()};
  auto first = std::make_unique<Connector>(tmp.path(), config_text(tally.port(), ws_url(cloud.port())));
  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }));
  const std::string log_before = first->log();
  ASSERT_EQ(starts_in(log_before), 1u);

  Process second{{VEMRA_BINARY}, env_for(tmp)};
  const auto status = second.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the second copy kept running";
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(second.err(), "lock data dir: another copy of the connector is already running for this user (data directory " +
                              first->dir().string() + ")\n");
  // Its only line in the log is its reason (the log goes to standard output
  // too); it never started and never reached the cloud service.
  const std::string refusal = " ERROR vemra_tally: lock data dir: another copy of the connector is already running "
                              "for this user (data directory " + first->dir().string() + ")\n";
  const std::string printed = second.out();
  EXPECT_TRUE(printed.ends_with(refusal)) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  ASSERT_TRUE(wait_until([&] { return first->log().find(refusal) != std::string::npos; })) << first->log();
  EXPECT_EQ(starts_in(first->log()), 1u);
  EXPECT_EQ(first->log().substr(0, log_before.size()), log_before);
  EXPECT_EQ(cloud.events("authenticated").size(), 1u);

  // The first copy still answers commands on its session.
  cloud.send(command("after-refusal", k_voucher, std::string{"key-1"}));
  ASSERT_TRUE(wait_until([&] { return cloud.messages("command_result").size() == 1; }));
  EXPECT_EQ(cloud.messages("command_result")[0]["status"], "success");
  EXPECT_TRUE(cloud.events("disconnected").empty());

  // Killed outright, the first copy leaves no lock behind: the next start runs.
  first->kill();
  first.reset();
  Connector third{tmp.path(), config_text(tally.port(), ws_url(cloud.port()))};
  EXPECT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == 2; }));
  EXPECT_EQ(starts_in(third.log()), 2u);
}

}  // namespace
}  // namespace vemra
