// End-to-end: the connector killed (SIGKILL) again and again while it runs
// keyed commands, restarted each time against a cloud that re-delivers every
// command without a result. A key's XML must reach Tally at most once.
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/peers.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;
using test::CloudSim;
using test::Connector;
using test::TallySim;
using test::wait_until;

constexpr int COMMANDS = 40;
constexpr int IN_FLIGHT = 4;             // commands the cloud keeps unanswered on a connection
constexpr auto TALLY_DELAY = 150ms;      // how long tally-sim holds each request
constexpr int MIN_ROUNDS = 16, MAX_ROUNDS = 30;
// Enough kills must have caught a key in Tally's hands for the run to show
// anything; further rounds are added (up to MAX_ROUNDS) until they have.
constexpr std::size_t MIN_CAUGHT = 3;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "crash-%03d", i);
  return buf;
}
std::string id_of(int i) { return "cmd-" + key_of(i); }
// The key goes into the XML so that tally-sim's request log shows it.
std::string marker_of(const std::string& key) { return "<KEY>" + key + "</KEY>"; }
std::string xml_of(const std::string& key) {
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY>" + marker_of(key) +
         "</BODY></ENVELOPE>";
}

// The key in one tally-sim log line, if it is one of ours.
std::optional<std::string> key_in(const std::string& line) {
  const auto at = line.find("<KEY>");
  const auto end = line.find("</KEY>");
  if (at == std::string::npos || end == std::string::npos || end < at) return std::nullopt;
  return line.substr(at + 5, end - at - 5);
}

std::map<std::string, nlohmann::json> results_by_id(const CloudSim& cloud) {
  std::map<std::string, nlohmann::json> out;
  for (auto& r : cloud.messages("command_result")) out.emplace(r["command_id"].get<std::string>(), r);
  return out;
}

TEST(CrashRestartE2E, KilledMidCommandNoKeyReachesTallyTwice) {
  test::TempDir tmp;
  TallySim tally{tmp.path(), {"--delay-ms", std::to_string(TALLY_DELAY.count()), "--log-body"}};
  CloudSim cloud{tmp.path(), {"--redeliver", std::to_string(IN_FLIGHT)}};
  const std::string config = test::config_text(tally.port(), test::ws_url(cloud.port()));
  for (int i = 0; i < COMMANDS; ++i) cloud.send(test::command(id_of(i), xml_of(key_of(i)), key_of(i)));

  const unsigned seed = std::random_device{}();
  std::cout << "kill timing seed " << seed << "\n";
  std::mt19937 rng{seed};

  std::set<std::string> in_flight_at_kill;  // delivered, no result when the process died
  std::set<std::string> caught;              // of those, already in Tally's hands
  int rounds = 0;
  for (int round = 1; round <= MAX_ROUNDS; ++round) {
    if (round > MIN_ROUNDS && caught.size() >= MIN_CAUGHT) break;
    if (results_by_id(cloud).size() == static_cast<std::size_t>(COMMANDS)) break;
    const std::size_t tally_before = tally.command_requests();
    Connector conn{tmp.path(), config};
    ASSERT_TRUE(wait_until([&] { return cloud.events("authenticated").size() == static_cast<std::size_t>(round); }, 30s))
        << conn.log();
    const auto connection = cloud.events("authenticated").back()["connection"];
    if (round % 2 == 0) {
      // Any moment: before the first command, inside one, between two.
      std::this_thread::sleep_for(std::chrono::milliseconds{std::uniform_int_distribution<int>{0, 600}(rng)});
    } else {
      // While Tally holds a command: right after a request arrived, well
      // within the time tally-sim takes to answer it.
      ASSERT_TRUE(wait_until([&] { return tally.command_requests() > tally_before; }, 30s)) << conn.log();
      std::this_thread::sleep_for(std::chrono::milliseconds{std::uniform_int_distribution<int>{0, 80}(rng)});
    }
    conn.kill();
    ++rounds;
    // Once the service has seen the connection end, every result the killed
    // process sent has been printed.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& e : cloud.events("disconnected"))
        if (e["connection"] == connection) return true;
      return false;
    }));
    const auto results = results_by_id(cloud);
    std::set<std::string> reached;
    for (const auto& line : tally.command_lines())
      if (auto k = key_in(line)) reached.insert(*k);
    for (const auto& e : cloud.events("delivered")) {
      if (e["connection"] != connection) continue;
      const std::string id = e["command_id"];
      if (results.contains(id)) continue;
      const std::string key = id.substr(4);
      in_flight_at_kill.insert(key);
      if (reached.contains(key)) caught.insert(key);
    }
  }

  // A last run that is left alone answers everything that is left.
  {
    Connector conn{tmp.path(), config};
    ASSERT_TRUE(wait_until([&] { return results_by_id(cloud).size() == static_cast<std::size_t>(COMMANDS); }, 60s))
        << conn.log();
  }

  std::map<std::string, int> posts;
  for (const auto& line : tally.command_lines())
    if (auto k = key_in(line)) ++posts[*k];
  const auto results = results_by_id(cloud);
  ASSERT_EQ(cloud.messages("command_result").size(), static_cast<std::size_t>(COMMANDS));  // one result each
  std::size_t unknown = 0;
  for (int i = 0; i < COMMANDS; ++i) {
    const std::string key = key_of(i);
    SCOPED_TRACE(key);
    ASSERT_TRUE(results.contains(id_of(i)));
    const auto& r = results.at(id_of(i));
    EXPECT_LE(posts[key], 1);
    if (r["status"] == "success") {
      EXPECT_EQ(posts[key], 1);
      continue;
    }
    // The only other answer: the key was handed to Tally by a run that died.
    ++unknown;
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"].get<std::string>().rfind("outcome unknown: the connector stopped while command " + id_of(i) +
                                                      " (idempotency key " + key + ") was running against Tally; ",
                                                  0),
              0u)
        << r.dump();
    EXPECT_TRUE(in_flight_at_kill.contains(key));
  }
  // Without kills that caught a key inside Tally the run proves nothing.
  EXPECT_GE(caught.size(), 1u);
  std::size_t requests = 0;
  for (const auto& [key, n] : posts) requests += static_cast<std::size_t>(n);
  std::cout << rounds << " kills; " << in_flight_at_kill.size() << " keys in flight at a kill, " << caught.size()
            << " of them already in Tally; " << unknown << " answered \"outcome unknown\"; Tally received " << requests
            << " requests for " << COMMANDS << " keys\n";
}

}  // namespace
}  // namespace vemra
