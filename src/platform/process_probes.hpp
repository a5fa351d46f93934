// What tests and benchmarks observe about processes: another process's
// resident memory and open sockets, children left uncollected, and the state
// (an inheritable handle, blocked termination signals) in which they check
// that a child starts clean.
#pragma once

#include <memory>

#include "core/result.hpp"

namespace vemra::platform {

// The memory of process `pid` that is resident in RAM, in KiB.
Result<long> resident_memory_kib(int pid);

// How many sockets (listening and connected) process `pid` holds open; 0
// once the process is gone.
Result<int> open_socket_count(int pid);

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

}  // namespace vemra::platform
