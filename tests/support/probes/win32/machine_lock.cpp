// Windows: a named mutex in the session's namespace.
#include "support/probes/machine_lock.hpp"

#include <stdexcept>
#include <windows.h>

namespace vemra::probes {

MachineLock::MachineLock(const std::string& name) {
  const std::string full = "Local\\vemra-" + name;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, full.c_str());
  if (mutex == nullptr) throw std::runtime_error("cannot create the mutex " + full);
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  // An abandoned mutex (its holder ended without letting go) is ours now too.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    throw std::runtime_error("cannot wait for the mutex " + full);
  }
  handle_ = reinterpret_cast<long long>(mutex);
}

MachineLock::~MachineLock() {
  if (handle_ < 0) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace vemra::probes
