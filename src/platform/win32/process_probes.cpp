// Windows: the working set from the process's memory counters; the sockets
// another process holds are not listed by any documented call.
#include "platform/process_probes.hpp"

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vemra::platform {

Result<long> resident_memory_kib(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return Error{"cannot open process " + std::to_string(pid)};
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const BOOL ok = ::K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  if (!ok) return Error{"no memory figures for process " + std::to_string(pid)};
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

Result<int> open_socket_count(int) {
  return Error{"counting the sockets of another process is not available on Windows"};
}

// An exited Windows process leaves nothing behind for its parent to collect:
// its handle is closed by whoever opened it, and there is no waiting state.
int uncollected_children() { return 0; }

InheritableHandle::InheritableHandle() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL: error " + std::to_string(::GetLastError()));
  number_ = static_cast<long long>(reinterpret_cast<std::uintptr_t>(h));
}

InheritableHandle::~InheritableHandle() { ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number_))); }

// Windows has no signal mask: console control events reach a handler thread
// that the system starts, whatever the other threads do.
struct TerminationSignalsBlocked::Saved {};
TerminationSignalsBlocked::TerminationSignalsBlocked() : saved_(std::make_unique<Saved>()) {}
TerminationSignalsBlocked::~TerminationSignalsBlocked() = default;

}  // namespace vemra::platform
