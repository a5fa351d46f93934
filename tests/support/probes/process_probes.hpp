// What tests and benchmarks observe about processes: another process's
// resident memory and open sockets, children left uncollected, and the state
// (an inheritable handle, blocked termination signals) in which they check
// that a child starts clean.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vemra::probes {

// The memory of process `pid` that is resident in RAM, in KiB.
Result<long> resident_memory_kib(int pid);

// The most memory process `pid` has had resident in RAM at any one time
// since it started, in KiB: VmHWM on Linux, the peak working set on Windows.
Result<long> peak_resident_memory_kib(int pid);

// The memory that process `pid` has written and shares with no one, in KiB:
// on Linux its private dirty pages (Private_Dirty of smaps_rollup), on
// Windows its private commit charge, the nearest figure it keeps.
Result<long> private_memory_kib(int pid);

// Where that private memory lies: the total per mapped file, with the
// anonymous mappings as "[heap]", "[stack]" or "[anon]", largest first and
// without those that hold none. Linux only (from /proc/PID/smaps); Windows
// gives an error.
struct MappingMemory {
  std::string name;
  long kib = 0;
};
Result<std::vector<MappingMemory>> private_memory_by_mapping(int pid);

// How many TCP sockets (listening and connected) process `pid` holds open;
// 0 once the process is gone.
Result<int> open_socket_count(int pid);

// True when this Windows is wine, whose emulation lacks a few things tests
// would check (owning processes in the TCP tables, stored access lists).
// Always false on Linux.
bool running_under_wine();

// This process's arguments after the program's name, in UTF-8, as the
// system splits its command line (a Windows program receives one string and
// splits it by the shell's rules).
std::vector<std::string> own_arguments();

// The calling thread's name as set by set_thread_name; nothing where the
// system keeps no thread names.
std::optional<std::string> current_thread_name();

// Writes `bytes` to standard output or standard error as they stand, with no
// line-end translation. False when the stream is closed or fails.
enum class StandardStream { Output, Error };
bool write_standard(StandardStream stream, std::string_view bytes);

// Children of this process that have exited but were not collected.
int uncollected_children();

// A handle to the null device that child processes would inherit (on Linux
// a descriptor without close-on-exec), as a careless library might leave
// one open. Closed on destruction.
class InheritableHandle {
 public:
  InheritableHandle();
  ~InheritableHandle();
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;
  // The number a child's list of open handles shows for it.
  long long number() const { return number_; }

 private:
  long long number_ = -1;
};

// While alive, the termination signals (interrupt, terminate) are blocked in
// the calling thread, as the connector blocks them in all its threads.
// Systems without signal masks have nothing to block.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  struct Saved;  // the previous mask, restored on destruction
  std::unique_ptr<Saved> saved_;
};

}  // namespace vemra::probes
