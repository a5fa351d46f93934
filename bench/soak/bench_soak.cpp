// A long run through the real connector: a cloud peer here sends commands
// one at a time against the Tally simulator, 70 % of them with a new
// idempotency key and every third keyed one delivered a second time (answered
// from the cache), and closes the session cleanly every M commands; the
// connector reconnects a second later. Along the way it prints the
// connector's private dirty memory (Private_Dirty of /proc/PID/smaps_rollup),
// its open descriptors and threads, and the commands per second; at the end,
// how much the private memory grew after the first tenth of the run, beside
// the goal of at most 2 MB.
//
//   bench_soak [commands, default 100000] [commands per session, default 1000] [connector, default this build's]
//
// It ends the connector with SIGTERM and prints its exit status; under the
// address sanitizer (ASAN_OPTIONS=detect_leaks=1) that is where the leak
// check runs.
//
// Linux only (it reads /proc). Each delivery counts as a command, a second
// delivery included.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/probes/process_probes.hpp"
#include "../common/connector_run.hpp"
#include "support/test_support.hpp"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// 2 MB: 2,000,000 bytes.
constexpr double GOAL_BYTES = 2'000'000;

const std::string k_xml =
    "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
    "<REPORTNAME>Vouchers</REPORTNAME></REQUESTDESC><REQUESTDATA><TALLYMESSAGE><VOUCHER VCHTYPE=\"Sales\">"
    "<DATE>20240401</DATE><NARRATION>soak</NARRATION></VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA>"
    "</BODY></ENVELOPE>";

long count_descriptors(int pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it{"/proc/" + std::to_string(pid) + "/fd", ec}, end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

long count_threads(int pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::max(100L, std::atol(argv[1])) : 100'000;
  const long per_session = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1000;
  vemra::test::TempDir tmp;

  vemra::test::Process tally{{TALLY_SIM_BINARY, "--log", (tmp.path() / "tally.log").string()}};
  const auto tally_port = vemra::bench::tally_port_of(tally);
  if (!tally_port) return 1;

  vemra::bench::CloudPeer cloud;
  vemra::bench::write_connector_config(tmp.path(), *tally_port, cloud.port());
  const std::string binary = argc > 3 ? argv[3] : VEMRA_BINARY;
  vemra::test::Process connector{{binary}, vemra::bench::connector_env(tmp.path())};
  const int pid = connector.pid();

  std::printf("%ld commands, a clean close every %ld; 70 %% keyed, every third keyed one delivered again\n", n,
              per_session);
  std::printf("%9s %14s %12s %8s %10s\n", "commands", "Private_Dirty", "descriptors", "threads", "commands/s");
  const auto t0 = Clock::now();
  Clock::duration in_sessions{};
  long done = 0, keyed = 0, sessions = 0;
  long at_tenth_kib = -1, last_kib = 0;
  long next_report = n / 10;
  std::optional<std::string> again;  // a keyed command to deliver a second time
  while (done < n) {
    cloud.accept();
    ++sessions;
    const auto session_start = Clock::now();
    for (long in_this = 0; in_this < per_session && done < n; ++in_this) {
      std::string id;
      std::optional<std::string> key;
      if (again) {
        id = *again;
        key = "key-" + *again;
        again.reset();
      } else {
        id = "cmd-" + std::to_string(done);
        // 7 in every 10 carry a key.
        if (done % 10 < 7) {
          key = "key-" + id;
          if (++keyed % 3 == 0) again = id;
        }
      }
      cloud.send(vemra::bench::tally_command(id, "soak", k_xml, key));
      const json r = cloud.result();
      if (r["command_id"] != id || r["status"] != "success") {
        std::fprintf(stderr, "unexpected result for %s: %s\n", id.c_str(), r.dump().c_str());
        return 1;
      }
      ++done;
      if (done == next_report || done == n) {
        const auto kib = vemra::probes::private_memory_kib(pid);
        if (!kib) {
          std::fprintf(stderr, "%s\n", kib.error().message().c_str());
          return 1;
        }
        last_kib = *kib;
        if (at_tenth_kib < 0) at_tenth_kib = *kib;
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%9ld %11ld KiB %12ld %8ld %10.0f\n", done, *kib, count_descriptors(pid), count_threads(pid),
                    done / secs);
        std::fflush(stdout);
        next_report += n / 10;
      }
    }
    in_sessions += Clock::now() - session_start;
    cloud.close();
  }
  const double total_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double growth = (last_kib - at_tenth_kib) * 1024.0;
  std::printf("%ld sessions; commands/s overall %.0f, within sessions %.0f (without the reconnect waits)\n", sessions,
              n / total_secs, n / std::chrono::duration<double>(in_sessions).count());
  std::printf("private memory after the first tenth: %+.2f MiB (%+ld KiB); goal: within %.2f MiB (2 MB); %s\n",
              growth / (1024.0 * 1024.0), last_kib - at_tenth_kib, GOAL_BYTES / (1024.0 * 1024.0),
              std::abs(growth) <= GOAL_BYTES ? "met" : "not met");
  // A SIGTERM ends the connector with status 0; a build with the address
  // sanitizer runs its leak check first and ends with its own status (and
  // its report on standard error) when something leaked.
  connector.request(vemra::probes::StopRequest::terminate);
  const auto status = connector.wait(60s);
  std::printf("connector's exit status after SIGTERM: %s\n", status ? std::to_string(*status).c_str() : "none (still running)");
  if (status != 0) {
    std::fprintf(stderr, "%s\n", connector.err().c_str());
    return 1;
  }
  return 0;
}
