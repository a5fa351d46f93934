// Round trip of one command from the cloud service through the real connector
// to the Tally simulator and back, against the same request posted directly
// to the simulator. Prints median and p99 latencies, the latency the
// connector adds, and commands per second with and without an idempotency
// key.
//
//   bench_roundtrip [commands per mode, default 1000]
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/connector_run.hpp"
#include "support/test_support.hpp"
#include "tally/tally_client.hpp"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string k_xml =
    "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
    "<REPORTNAME>Vouchers</REPORTNAME></REQUESTDESC><REQUESTDATA><TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\">"
    "<DATE>20240401</DATE><NARRATION>bench</NARRATION></VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA>"
    "</BODY></ENVELOPE>";

// Both figures are in microseconds, the unit that micros() gives.
struct Stats {
  double median_us = 0, p99_us = 0;
};

// Takes the samples by value because it sorts them, so the caller's vector keeps its order. There
// must be at least one sample, since size() - 1 would wrap around on an empty vector.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // Picks the sample nearest to the quantile, without interpolating; the added 0.5 turns the
  // truncating cast into rounding. With 1000 samples the median is us[500] and p99 is us[989]
  // (0.99 * 999 + 0.5 = 989.51). With 10 samples p99 is us[9], the largest.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string command(const std::string& id, const std::optional<std::string>& key) {
  return vemra::bench::tally_command(id, "bench", k_xml, key);
}

using Cloud = vemra::bench::CloudPeer;

enum class KeyMode { None, Unique, Repeated };

// Unique keys carry the phase's tag so that no phase hits another's cache.
std::optional<std::string> key_for(KeyMode mode, const std::string& tag, int i) {
  if (mode == KeyMode::None) return std::nullopt;
  // No tag here, so the sequential and the throughput phase share this key, and only the very
  // first command sent with it can find it unused.
  if (mode == KeyMode::Repeated) return "bench-repeated";
  return tag + "-key-" + std::to_string(i);
}

// One command at a time: the latency of each.
std::vector<double> sequential(Cloud& cloud, int n, KeyMode mode, const std::string& tag) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string id = tag + "-" + std::to_string(i);
    // The clock starts before the command text is built, so each sample also includes building it
    // and taking in the result.
    const auto t0 = Clock::now();
    cloud.send(command(id, key_for(mode, tag, i)));
    const json r = cloud.result();
    us.push_back(micros(Clock::now() - t0));
    // With a single command in flight, the next result has to carry this command's id.
    if (r["command_id"] != id || r["status"] != "success") {
      std::fprintf(stderr, "unexpected result: %s\n", r.dump().c_str());
      std::exit(1);
    }
  }
  return us;
}

// Up to `window` commands in flight: commands per second.
double throughput(Cloud& cloud, int n, KeyMode mode, const std::string& tag, int window = 32) {
  const auto t0 = Clock::now();
  int sent = 0, received = 0;
  // Fills the window first. With n = 1000 and a window of 32, 32 commands go out here, the loop
  // below sends one more for each result until all 1000 are sent, and the last 32 results only
  // drain the window.
  while (sent < std::min(n, window)) {
    cloud.send(command(tag + "-" + std::to_string(sent), key_for(mode, tag, sent)));
    ++sent;
  }
  while (received < n) {
    const json r = cloud.result();
    // Results are counted, not matched to their commands, so the order in which they arrive
    // doesn't matter.
    if (r["status"] != "success") {
      std::fprintf(stderr, "unexpected result: %s\n", r.dump().c_str());
      std::exit(1);
    }
    ++received;
    if (sent < n) {
      cloud.send(command(tag + "-" + std::to_string(sent), key_for(mode, tag, sent)));
      ++sent;
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, which becomes 10 here. The minimum also keeps n /
  // 10, the warm-up count, at 1 or more.
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  vemra::test::TempDir tmp;

  vemra::test::Process tally{{TALLY_SIM_BINARY, "--log", (tmp.path() / "tally.log").string()}};
  const auto port = vemra::bench::tally_port_of(tally);
  if (!port) return 1;
  const std::uint16_t tally_port = *port;

  Cloud cloud;
  // The config needs both ports, so the simulator and the cloud peer come before it, and the
  // connector starts only once it is written.
  vemra::bench::write_connector_config(tmp.path(), tally_port, cloud.port());
  vemra::test::Process connector{{VEMRA_BINARY}, vemra::bench::connector_env(tmp.path())};
  cloud.accept();

  // Direct: the connector's own Tally client against the simulator.
  const vemra::tally::TallyClient client;
  std::vector<double> direct;
  for (int i = 0; i < n / 10; ++i) (void)client.post_xml(k_xml, tally_port);  // warm-up
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto r = client.post_xml(k_xml, tally_port);
    direct.push_back(micros(Clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "direct post failed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  (void)sequential(cloud, n / 10, KeyMode::None, "warm");
  // All six phases share one connector and one session, so each has its own tag to keep command
  // ids distinct.
  const auto via_none = sequential(cloud, n, KeyMode::None, "seq-none");
  const auto via_unique = sequential(cloud, n, KeyMode::Unique, "seq-unique");
  const auto via_hit = sequential(cloud, n, KeyMode::Repeated, "seq-hit");
  const double tput_none = throughput(cloud, n, KeyMode::None, "tp-none");
  const double tput_unique = throughput(cloud, n, KeyMode::Unique, "tp-unique");
  const double tput_hit = throughput(cloud, n, KeyMode::Repeated, "tp-hit");

  const Stats d = stats(direct);
  std::printf("round trip, %d commands each, one at a time (microseconds)\n", n);
  std::printf("  %-38s median %8.0f   p99 %8.0f\n", "direct POST to tally-sim", d.median_us, d.p99_us);
  auto row = [&](const char* name, const std::vector<double>& v) {
    const Stats s = stats(v);
    // The added figures are differences between two percentiles, not percentiles of per-command
    // differences.
    std::printf("  %-38s median %8.0f   p99 %8.0f   added: median %7.0f  p99 %7.0f\n", name, s.median_us, s.p99_us,
                s.median_us - d.median_us, s.p99_us - d.p99_us);
  };
  row("via connector, no key", via_none);
  row("via connector, new key each time", via_unique);
  row("via connector, repeated key (cache)", via_hit);
  std::printf("commands per second (up to 32 in flight)\n");
  double direct_total_us = 0;
  for (double v : direct) direct_total_us += v;
  // Divides by the summed call times alone: 1000 calls of 500 us each give 2000 per second.
  std::printf("  %-38s %8.0f\n", "direct POST (one at a time)", n * 1e6 / direct_total_us);
  std::printf("  %-38s %8.0f\n", "via connector, no key", tput_none);
  std::printf("  %-38s %8.0f\n", "via connector, new key each time", tput_unique);
  std::printf("  %-38s %8.0f\n", "via connector, repeated key (cache)", tput_hit);
  // Asks the connector to stop while the cloud peer and the simulator still exist; they are
  // destroyed only when main returns.
  connector.request(vemra::probes::StopRequest::terminate);
  connector.wait(5s);
  return 0;
}
