// A lock every process on this machine shares by name, held from
// construction until the object goes (or the process ends, whichever comes
// first). Tests take it around something only one process may hold at a
// time, such as the agent's fixed port, whichever test run they belong to:
// two clones, or two suites of one run, may test at once. Linux only: the
// programs that take the agent's port are Linux tests (the Windows
// executable's included, which drive it under wine from Linux).
#pragma once

#include <string>

namespace vemra::probes {

class MachineLock {
 public:
  // Waits until the lock is free.
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  long long handle_ = -1;
};

}  // namespace vemra::probes
