// Windows: the working set from the process's memory counters; the sockets
// another process holds are not listed by any documented call.
#include "support/probes/process_probes.hpp"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::probes {

namespace {
// The memory counters of process `pid`.
Result<PROCESS_MEMORY_COUNTERS> memory_counters(int pid) {
  // Fails both for a process that does not exist and for one this user may not query; the caller
  // gets the same error for either.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return Error{"cannot open process " + std::to_string(pid)};
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const BOOL ok = ::K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  if (!ok) return Error{"no memory figures for process " + std::to_string(pid)};
  return counters;
}
}  // namespace

Result<long> resident_memory_kib(int pid) {
  auto counters = memory_counters(pid);
  if (!counters) return counters.error();
  // Bytes to whole KiB, rounded down. `long` has 32 bits on Windows, so the division comes before
  // the cast: the result then holds up to 2 TiB, where a byte count would end at 2 GiB.
  return static_cast<long>(counters.value().WorkingSetSize / 1024);
}

Result<long> peak_resident_memory_kib(int pid) {
  auto counters = memory_counters(pid);
  if (!counters) return counters.error();
  return static_cast<long>(counters.value().PeakWorkingSetSize / 1024);
}

Result<long> private_memory_kib(int pid) {
  // Opens the process itself instead of using memory_counters, because the private commit charge
  // is only in the extended structure.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return Error{"cannot open process " + std::to_string(pid)};
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  // The extended structure begins with the same fields as the plain one, which makes the cast
  // work; the size passed tells the system which of the two to fill.
  const BOOL ok = ::K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                            sizeof counters);
  ::CloseHandle(process);
  if (!ok) return Error{"no memory figures for process " + std::to_string(pid)};
  return static_cast<long>(counters.PrivateUsage / 1024);
}

Result<std::vector<MappingMemory>> private_memory_by_mapping(int) {
  // An error and not an empty list, which would read as a process without private memory.
  return Error{"private memory per mapping is not available on Windows"};
}

Result<int> open_socket_count(int) {
  // Likewise an error and not 0, which a caller could take for a process without sockets.
  return Error{"counting the sockets of another process is not available on Windows"};
}

// An exited Windows process leaves nothing behind for its parent to collect:
// its handle is closed by whoever opened it, and there is no waiting state.
int uncollected_children() { return 0; }

InheritableHandle::InheritableHandle() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  // This flag makes the handle inheritable; with the default attributes a child would not receive
  // it.
  sa.bInheritHandle = TRUE;
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. Throwing here also means the
  // destructor never runs on a handle that was not opened.
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL: error " + std::to_string(::GetLastError()));
  number_ = static_cast<long long>(reinterpret_cast<std::uintptr_t>(h));
}

// Undoes the constructor's conversion step by step, through the same pointer-sized integer, to get
// the same handle back.
InheritableHandle::~InheritableHandle() { ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number_))); }

bool running_under_wine() { return platform::win32::running_under_wine(); }

std::vector<std::string> own_arguments() {
  int argc = 0;
  // The array and its strings are one block, released by a single LocalFree once the strings are
  // converted. On failure the result is null, the loop does not run and the list is empty.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < argc; ++i) out.push_back(platform::win32::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::optional<std::string> current_thread_name() {
  // GetThreadDescription exists from Windows 10 1607 on, as its setter does.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, since a direct import would keep the program from starting on systems
  // without the function. The static makes the lookup happen once, and a missing function is
  // remembered as null.
  static const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return std::nullopt;
  PWSTR text = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &text)) || text == nullptr) return std::nullopt;
  // Converted before the system's buffer is freed, as the returned string must not depend on it.
  std::string name = platform::win32::narrow(text);
  ::LocalFree(text);
  return name;
}

bool write_standard(StandardStream stream, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD done = 0;
    // WriteFile takes a 32-bit count, so a larger size would be cut off by the cast. Pieces of at
    // most 1,048,576 bytes avoid that: 3,000,000 bytes go out as two full pieces and one of
    // 902,848.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    // A successful write of zero bytes counts as failure too; otherwise the loop would repeat
    // without end.
    if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return false;
    bytes.remove_prefix(done);
  }
  return true;
}

// Windows has no signal mask: console control events reach a handler thread
// that the system starts, whatever the other threads do.
struct TerminationSignalsBlocked::Saved {};
// The empty Saved is still needed: make_unique and the destructor of the unique_ptr both require a
// complete type, so it has to be defined before these two lines.
TerminationSignalsBlocked::TerminationSignalsBlocked() : saved_(std::make_unique<Saved>()) {}
TerminationSignalsBlocked::~TerminationSignalsBlocked() = default;

}  // namespace vemra::probes
