// Linux: process figures from /proc.
#include "support/probes/process_probes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vemra::probes {

namespace {
// The KiB figure of the line starting with `field` in one of /proc/PID's
// files of "Name:   123 kB" lines.
Result<long> proc_kib(int pid, const char* file, std::string_view field, const char* what) {
  // A process that is gone needs no check of its own: the stream fails to open, the loop never
  // runs, and the error below is the same as for a file that lacks the field.
  std::ifstream in{"/proc/" + std::to_string(pid) + "/" + file};
  std::string line;
  while (std::getline(in, line)) {
    // `field` carries its colon, so the number starts right after it; strtol skips the blanks and
    // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return Error{std::string{"no "} + what + " figure for process " + std::to_string(pid)};
}
}  // namespace

Result<long> resident_memory_kib(int pid) { return proc_kib(pid, "status", "VmRSS:", "resident memory"); }

Result<long> peak_resident_memory_kib(int pid) {
  return proc_kib(pid, "status", "VmHWM:", "peak resident memory");
}

Result<long> private_memory_kib(int pid) {
  return proc_kib(pid, "smaps_rollup", "Private_Dirty:", "private memory");
}

Result<std::vector<MappingMemory>> private_memory_by_mapping(int pid) {
  std::ifstream in{"/proc/" + std::to_string(pid) + "/smaps"};
  // Without this check an unreadable file would give an empty list, as if the process held no
  // private memory.
  if (!in) return Error{"cannot read the memory mappings of process " + std::to_string(pid)};
  // A mapping's header line is "start-end perms offset dev inode [name]";
  // its figures follow as "Key: value kB" lines.
  std::map<std::string, long> by_name;
  std::string name, line;
  while (std::getline(in, line)) {
    if (line.starts_with("Private_Dirty:")) {
      // sizeof counts the literal's closing null, hence the minus one. The figure goes to the name
      // of the last header read, and mappings of one name add up: 8 kB and 12 kB of the same
      // library give 20.
      by_name[name] += std::atol(line.c_str() + sizeof "Private_Dirty:" - 1);
      continue;
    }
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // In a header the first dash comes before the first space and before any colon, as in
    // "7f00-7f10 r--p 00000000 08:01 42 /lib/x". A line such as "Rss:   4 kB" has no dash and is
    // skipped.
    if (dash == std::string::npos || space == std::string::npos || dash > space || line.find(':') < dash) continue;
    std::istringstream header{line};
    std::string range, perms, offset, dev, inode;
    header >> range >> perms >> offset >> dev >> inode;
    // A mapping without a name leaves nothing for getline to read, and it then does not touch the
    // string; without clearing, the previous mapping's name would stay and take this one's
    // figures.
    name.clear();
    std::getline(header >> std::ws, name);
    if (name.empty()) name = "[anon]";
  }
  std::vector<MappingMemory> out;
  for (auto& [n, kib] : by_name) {
    if (kib > 0) out.push_back({n, kib});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kib > b.kib; });
  return out;
}

Result<int> open_socket_count(int pid) {
  // Only TCP sockets count: the process's own netlink sockets (the owner
  // lookup of each accepted connection opens one for a moment) are not
  // connections. A TCP socket's inode is listed in the process's
  // network namespace tables.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> tcp_inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in{proc + table};
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream row{line};
      std::string field;
      // The inode is the tenth column, so after ten reads `field` holds it. A shorter row leaves
      // the stream failed and is not counted.
      for (int i = 0; i < 10 && row >> field; ++i) {
      }
      if (row) tcp_inodes.insert(field);
    }
  }
  int n = 0;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives an empty range instead of an
  // exception, so the count stays 0.
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link_ec;
    // A descriptor closed since the listing gives an empty target, which the prefix test drops.
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    // "socket:[12345]"
    if (!target.starts_with("socket:[") || target.size() < 9) continue;
    // Cuts out the digits between the brackets: "socket:[12345]" has 14 characters, so 5 are taken
    // from offset 8. The size test above keeps the subtraction from wrapping below zero.
    if (tcp_inodes.contains(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

int uncollected_children() {
  int zombies = 0;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in{entry.path() / "stat"};
    std::string line;
    // Entries that are not processes have no such file, and a process may end during the walk;
    // both are passed over.
    if (!std::getline(in, line)) continue;
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last ')' ends it. From "42 (my prog) Z 7" the rest is "Z 7": the state, then the
    // parent's pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest{line.substr(close + 2)};
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state == 'Z') ++zombies;
  }
  return zombies;
}

bool running_under_wine() { return false; }

std::vector<std::string> own_arguments() {
  std::ifstream in{"/proc/self/cmdline", std::ios::binary};
  std::vector<std::string> out;
  std::string arg;
  bool first = true;
  // Each argument ends with a null byte, so empty arguments survive: "prog", "-a" and "" give "-a"
  // and "". The first one, the program's name, is dropped.
  while (std::getline(in, arg, '\0')) {
    if (!first) out.push_back(arg);
    first = false;
  }
  return out;
}

std::optional<std::string> current_thread_name() {
  // Linux limits thread names to 16 bytes with the closing null, so the buffer fits any name.
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return std::nullopt;
  return std::string{name};
}

bool write_standard(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest; one interrupted
    // by a signal before it wrote anything is tried again.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

InheritableHandle::InheritableHandle() {
  number_ = ::open("/dev/null", O_RDONLY);
  if (number_ < 0) throw std::runtime_error(std::string{"cannot open /dev/null: "} + std::strerror(errno));
}

InheritableHandle::~InheritableHandle() { ::close(static_cast<int>(number_)); }

struct TerminationSignalsBlocked::Saved {
  sigset_t mask;
};

TerminationSignalsBlocked::TerminationSignalsBlocked() : saved_(std::make_unique<Saved>()) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &saved_->mask);
}

// Puts back the whole earlier mask instead of unblocking the two signals, so one that was blocked
// before stays blocked. The mask belongs to a thread: destroy the object on the thread that made
// it.
TerminationSignalsBlocked::~TerminationSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr); }

}  // namespace vemra::probes
