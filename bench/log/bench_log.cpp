// What one log call costs the calling thread: first with the writer thread
// busy appending to a file, then with the writer stalled so the queue is full,
// which shows that a full queue drops the line instead of making the caller wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/log.hpp"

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
  const auto fifo = dir / "connector.log";
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // keeps the pipe open, never reads
  if (reader < 0) {
    std::perror("open fifo");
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
  // The reader stays open: closing it would hand the blocked writer a broken pipe.
  (void)reader;
  return dropped == 100000 ? 0 : 2;
}

template <typename F>
int in_child(F f) {
  char templ[] = "/tmp/vemra-bench-log-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::filesystem::path dir{templ};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = f(dir);
    std::fflush(stdout);
    std::_Exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  if (WIFSIGNALED(status)) std::fprintf(stderr, "phase killed by signal %d\n", WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  // Each phase needs its own process: the logger is installed once per process.
  const int a = in_child(busy_writer);
  const int b = in_child(stalled_writer);
  if (a != 0 || b != 0) std::fprintf(stderr, "phase exit codes: %d %d\n", a, b);
  return a != 0 ? a : b;
}
