// End-to-end: what the tray says about Tally while no cloud session runs, the
// log's line for each time Tally comes or goes, and the prompt connection
// after "Pair with Vemra". The connector is the tray-lines build
// (tray_lines_connector_main.cpp), which prints the tray's lines and takes
// the Pair choice from a file, since these runs have no display.
#include <gtest/gtest.h>

#include "e2e/peers.hpp"
#include "identity/identity.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::count_of;
using test::TallySim;
using test::TempDir;
using test::wait_until;
using test::ws_url;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string config_with_period(std::uint16_t tally_port, std::uint16_t cloud_port, int period) {
  return "tally_port = " + std::to_string(tally_port) + "\ncloud_url = \"" + ws_url(cloud_port) +
         "\"\nheartbeat_interval_secs = " + std::to_string(period) + "\nlegacy_https = false\n";
}

// The tray's lines printed so far, "connection | Tally".
std::vector<std::string> tray_lines(const Connector& conn) {
  std::vector<std::string> out;
  for (const auto& l : test::lines_of(conn.out()))
    if (l.rfind("tray: ", 0) == 0) out.push_back(l.substr(6));
  return out;
}
// Whether a line from the `from`-th on holds `text`.
bool shows(const Connector& conn, const std::string& text, std::size_t from = 0) {
  const auto lines = tray_lines(conn);
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return true;
  return false;
}
// A known identity in the connector's data directory; returns its
// registration line for cloud-sim's --registered file.
std::string seed_identity(const fs::path& base) {
  const fs::path data = base / "VemraAI" / "VuvuzAzidizaro";
  fs::create_directories(data);
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  test::write_file(data / "connector.id", "conn-pair");
  test::write_file(data / "connector.key", std::string(seed.begin(), seed.end()));
  return "conn-pair " + identity::ConnectorIdentity::from_seed("conn-pair", seed).public_key_base64() + "\n";
}

// Replaced whole, so the simulator never reads half a file.
void write_registered(const fs::path& file, const std::string& text) {
  test::write_file(file.string() + ".new", text);
  fs::rename(file.string() + ".new", file);
}

TEST(TallyLineE2E, OnlineWithinAPeriodWhileTheCloudRefusesTheConnectorAndNothingIsSent) {
  TempDir tmp;
  seed_identity(tmp.path());
  const fs::path registered = tmp.path() / "registered.txt";
  write_registered(registered, "");  // nobody
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(), {"--registered", registered.string()}};
  constexpr int period = 2;
  Connector conn{tmp.path(), config_with_period(tally.port(), cloud.port(), period), {}, TRAY_LINES_BINARY};

  ASSERT_TRUE(wait_until([&] { return !tray_lines(conn).empty(); }));
  const auto first = Clock::now();
  ASSERT_TRUE(wait_until([&] { return shows(conn, "| Tally: Online ("); }, 10s)) << conn.out() << conn.log();
  EXPECT_LT(Clock::now() - first, std::chrono::seconds{period}) << conn.out();
  EXPECT_TRUE(conn.wait_log("auth rejected: unknown connector")) << conn.log();

  // Several periods on: one line for Tally's coming, and the service got
  // nothing beyond the refused attempts.
  std::this_thread::sleep_for(std::chrono::seconds{3 * period});
  const std::string log = conn.log();
  EXPECT_EQ(count_of(log, "INFO vemra_tally: Tally answers on port " + std::to_string(tally.port()) + " ("), 1u)
      << log;
  EXPECT_EQ(count_of(log, "Tally does not answer"), 0u) << log;
  EXPECT_TRUE(cloud.messages("heartbeat").empty());
  EXPECT_TRUE(cloud.events("authenticated").empty());
}

TEST(TallyLineE2E, OfflineAfterTheLinkDropsWithTallyStopped) {
  TempDir tmp;
  auto tally = std::make_unique<TallySim>(tmp.path());
  const std::uint16_t tally_port = tally->port();
  // The first session is accepted; later connections are dropped at once.
  CloudSim cloud{tmp.path(), {"--plan", "ok,refuse"}};
  constexpr int period = 1;
  Connector conn{tmp.path(), config_with_period(tally_port, cloud.port(), period), {}, TRAY_LINES_BINARY};
  ASSERT_TRUE(wait_until([&] { return shows(conn, "Connected to Vemra | Tally: Online ("); }, 10s)) << conn.out();
  ASSERT_TRUE(wait_until([&] { return !cloud.messages("heartbeat").empty(); }));

  cloud.send(R"({"sim":"drop"})");
  ASSERT_TRUE(conn.wait_log("reconnecting in")) << conn.log();
  ASSERT_TRUE(wait_until([&] { return tray_lines(conn).back().rfind("Disconnected", 0) == 0; })) << conn.out();
  // The last Online stays until Tally is asked again.
  EXPECT_NE(tray_lines(conn).back().find("| Tally: Online ("), std::string::npos) << conn.out();
  const std::size_t dropped = tray_lines(conn).size();
  tally.reset();
  const auto stopped = Clock::now();
  ASSERT_TRUE(wait_until([&] { return shows(conn, "| Tally: Offline", dropped); }, 10s)) << conn.out();
  // One period, and the Tally call's own time limit on a port that refuses.
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds{period} + 1s) << conn.out();
  EXPECT_EQ(tray_lines(conn).back().rfind("Disconnected", 0), 0u) << conn.out();

  std::this_thread::sleep_for(3s);
  const std::string log = conn.log();
  const std::string port = std::to_string(tally_port);
  EXPECT_EQ(count_of(log, "INFO vemra_tally: Tally answers on port " + port + " ("), 1u) << log;
  EXPECT_EQ(count_of(log, "WARN vemra_tally: Tally stopped answering on port " + port +
                              ": not reachable; is Tally Prime running?\n"),
            1u)
      << log;
}

// Registered in the browser a moment after Pair, while the delay series is
// already long: the next attempt comes within five seconds.
TEST(PairE2E, ConnectsWithinFiveSecondsOfTheRegistration) {
  TempDir tmp;
  const std::string registration = seed_identity(tmp.path());
  const fs::path registered = tmp.path() / "registered.txt";
  write_registered(registered, "");
  TallySim tally{tmp.path()};
  CloudSim cloud{tmp.path(), {"--registered", registered.string()}};
  Connector conn{tmp.path(), config_with_period(tally.port(), cloud.port(), 30), {}, TRAY_LINES_BINARY};

  // Refused four times: the loop is now in its 8 s wait, the next one 16 s.
  ASSERT_TRUE(conn.wait_log("reconnecting in 8s", 20s)) << conn.log();
  test::write_file(conn.dir() / "choose-pair", "");
  ASSERT_TRUE(wait_until([&] { return conn.out().find("open: ") != std::string::npos; })) << conn.out();
  EXPECT_NE(conn.out().find("/register-connector?id=conn-pair&pubkey="), std::string::npos) << conn.out();
  // The choice cuts the wait; the attempt it brings is still refused, and the
  // wait after it is five seconds, not sixteen.
  ASSERT_TRUE(conn.wait_log("reconnecting in 5s")) << conn.log();
  EXPECT_TRUE(conn.logged("INFO vemra_tally::wss: Pair with Vemra chosen: trying again every 5s for 10 minutes, "
                          "or until the connector is accepted\n"))
      << conn.log();

  write_registered(registered, registration);
  const auto registered_at = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !cloud.events("authenticated").empty(); }, 10s)) << conn.log();
  EXPECT_LT(Clock::now() - registered_at, 6s);
  EXPECT_TRUE(wait_until([&] { return shows(conn, "Connected to Vemra"); })) << conn.out();
}

}  // namespace
}  // namespace vemra
