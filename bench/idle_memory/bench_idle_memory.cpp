// The connector's private memory when idle: the real binary started headless
// (no display) with the legacy agent off and a cloud address on loopback
// where nothing listens, so the link only waits between attempts. Once the
// figure has settled it is printed beside the goal, followed by the mappings
// that hold the most of it.
//
//   bench_idle_memory [seconds to settle, default 5]
//
// Run it once the connector binary has been on disk for half a minute or so:
// the pages of a freshly linked file stay dirty in the page cache until the
// system writes them back, and the kernel counts those mapped by one process
// alone as its private dirty memory (1.5 MiB more, here).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/probes/process_probes.hpp"
#include "support/test_support.hpp"

namespace {

// 3 MB: 3,000,000 bytes (2.86 MiB).
constexpr double GOAL_BYTES = 3'000'000;

}  // namespace

int main(int argc, char** argv) {
  const int settle_secs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  vemra::test::TempDir tmp;
  const auto data = tmp.path() / "VemraAI" / "VuvuzAzidizaro";
  std::filesystem::create_directories(data);
  vemra::test::write_file(data / "config.toml", "cloud_url = \"ws://127.0.0.1:" +
                                                    std::to_string(vemra::test::free_port()) +
                                                    "/ws\"\nlog_level = \"info\"\nlegacy_https = false\n");
  vemra::test::Process connector{{VEMRA_BINARY},
                                 {{"LOCALAPPDATA", tmp.path().string()},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"NO_COLOR", "1"}}};
  if (!vemra::test::wait_until([&] { return connector.out().find("running headless") != std::string::npos; },
                               std::chrono::seconds{20})) {
    std::fprintf(stderr, "the connector did not reach its headless wait:\n%s%s\n", connector.out().c_str(),
                 connector.err().c_str());
    return 1;
  }
  // Read every quarter second while it settles; the last reading counts.
  long kib = 0;
  for (int s = 0; s < settle_secs * 4; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
    const auto now = vemra::probes::private_memory_kib(connector.pid());
    if (!now) {
      std::fprintf(stderr, "%s\n", now.error().message().c_str());
      return 1;
    }
    kib = *now;
  }
  const double mib = kib / 1024.0;
  std::printf("idle connector (headless, agent off, cloud unreachable on loopback), after %d s:\n", settle_secs);
  std::printf("private dirty memory: %.2f MiB (%ld KiB); goal: at most %.2f MiB (3 MB); ratio to the goal: %.2f\n",
              mib, kib, GOAL_BYTES / (1024.0 * 1024.0), kib * 1024.0 / GOAL_BYTES);
  // What holds it, the largest first.
  const auto mappings = vemra::probes::private_memory_by_mapping(connector.pid());
  if (mappings) {
    std::printf("largest holders (KiB):\n");
    for (std::size_t i = 0; i < mappings->size() && i < 15; ++i) {
      std::printf("%8ld  %s\n", (*mappings)[i].kib, (*mappings)[i].name.c_str());
    }
  }
  connector.request(vemra::probes::StopRequest::kill);
  (void)connector.wait();
  return 0;
}
