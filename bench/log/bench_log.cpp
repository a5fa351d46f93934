// What one log call costs the calling thread: first with the writer thread
// busy appending to a file, then with the writer stalled so the queue is full,
// which shows that a full queue drops the line instead of making the caller wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/probes/child_process.hpp"
#include "support/probes/stalled_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vemra::log::TARGET_WSS;

struct Stats {
  double median_ns;
  double p99_ns;
  double max_ns;
};

Stats measure(int calls) {
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    vemra::log::info(TARGET_WSS, "executing command cmd-{}: export for Demo Traders Pvt Ltd", i);
    const auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100], ns.back()};
}

// Writer busy: the log is a regular file and the caller logs flat out, far
// faster than one line per write could reach the disk.
int busy_writer(const std::filesystem::path& dir) {
  auto guard = vemra::log::init_logging(dir, "info", false);
  if (!guard) return 1;
  measure(20000);  // warm up
  const Stats s = measure(100000);
  vemra::log::flush(std::chrono::seconds{30});
  std::printf("log call, writer busy appending to a file: median %.0f ns, p99 %.0f ns, max %.0f ns (100000 calls, %zu dropped)\n",
              s.median_ns, s.p99_ns, s.max_ns, vemra::log::dropped_lines());
  return 0;
}

// Writer stalled: the log file is a pipe nobody reads, so the writer thread
// blocks in write() and the queue fills to its capacity.
int stalled_writer(const std::filesystem::path& dir) {
  auto stalled = vemra::probes::StalledFile::create(dir / "connector.log");
  if (!stalled) {
    std::fprintf(stderr, "%s\n", stalled.error().message().c_str());
    return 1;
  }
  auto guard = vemra::log::init_logging(dir, "info", false);
  if (!guard) {
    std::fprintf(stderr, "init_logging: %s\n", guard.error().message().c_str());
    return 1;
  }
  // Fill the pipe buffer and the whole queue.
  const int fill = static_cast<int>(vemra::log::QUEUE_CAPACITY) + 50000;
  for (int i = 0; i < fill; ++i) vemra::log::info(TARGET_WSS, "filling line {}", i);
  const std::size_t dropped_before = vemra::log::dropped_lines();
  const auto t0 = Clock::now();
  const Stats s = measure(100000);
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::size_t dropped = vemra::log::dropped_lines() - dropped_before;
  std::printf("log call, queue full (writer stalled): median %.0f ns, p99 %.0f ns, max %.0f ns; "
              "%zu of 100000 lines dropped; all calls returned in %.1f ms\n",
              s.median_ns, s.p99_ns, s.max_ns, dropped, total_ms);
  std::printf("the calling thread never waited for the stalled writer: %s\n", dropped == 100000 ? "yes" : "NO");
  // The reader stays open (the process ends without destructors): closing it
  // would hand the blocked writer a broken pipe.
  const int rc = dropped == 100000 ? 0 : 2;
  std::fflush(stdout);
  std::_Exit(rc);
}

std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Runs this program again for one phase in a fresh folder and passes its
// output on; the phase's exit code, or 128 + signal when one ended it.
int in_child(const std::string& self, const std::string& phase) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vemra-bench-log-" + std::to_string(vemra::probes::current_process_id()) + "-" + phase);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "phase");
  vemra::probes::ChildOptions options;
  options.argv = {self, "--phase", phase, (dir / "phase").string()};
  options.out_file = dir / "stdout";
  options.err_file = dir / "stderr";
  int rc = 1;
  {
    vemra::probes::ChildProcess child{options};
    if (const auto status = child.wait(std::chrono::minutes{10})) rc = *status;
    else std::fprintf(stderr, "phase %s did not end within 10 minutes\n", phase.c_str());
  }
  std::fputs(whole_file(dir / "stdout").c_str(), stdout);
  std::fputs(whole_file(dir / "stderr").c_str(), stderr);
  std::fflush(stdout);
  if (rc > 128) std::fprintf(stderr, "phase killed by signal %d\n", rc - 128);
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string{argv[1]} == "--phase") {
    const std::filesystem::path dir{argv[3]};
    if (std::string{argv[2]} == "busy") return busy_writer(dir);
    if (std::string{argv[2]} == "stalled") return stalled_writer(dir);
    return 2;
  }
  // Each phase needs its own process: the logger is installed once per process.
  const int a = in_child(argv[0], "busy");
  const int b = in_child(argv[0], "stalled");
  if (a != 0 || b != 0) std::fprintf(stderr, "phase exit codes: %d %d\n", a, b);
  return a != 0 ? a : b;
}
