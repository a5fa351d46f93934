// Windows: the working set from the process's memory counters; the sockets
// another process holds are not listed by any documented call.
#include "platform/process_probes.hpp"

#include <windows.h>
#include <aclapi.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {

namespace {
// The memory counters of process `pid`.
Result<PROCESS_MEMORY_COUNTERS> memory_counters(int pid) {
  // The limited query right is enough for the memory counters and is granted for more processes
  // than full query access. A process that has already exited or refuses access ends here as an
  // Error.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return Error{"cannot open process " + std::to_string(pid)};
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const BOOL ok = ::K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  ::CloseHandle(process);
  // Checked only after the handle is closed, so failure and success both release it.
  if (!ok) return Error{"no memory figures for process " + std::to_string(pid)};
  return counters;
}
}  // namespace

// WorkingSetSize is in bytes and the division drops the remainder: 10,000,000 bytes give 9765 KiB.
// A failed query is passed on as its Error, never as 0.
Result<long> resident_memory_kib(int pid) {
  auto counters = memory_counters(pid);
  if (!counters) return counters.error();
  return static_cast<long>(counters.value().WorkingSetSize / 1024);
}

// The system's high-water mark since the process started; it does not fall when memory is given
// back.
Result<long> peak_resident_memory_kib(int pid) {
  auto counters = memory_counters(pid);
  if (!counters) return counters.error();
  return static_cast<long>(counters.value().PeakWorkingSetSize / 1024);
}

// Counts committed private memory, paged out or not, so it can exceed the resident figure. It
// needs the longer counter structure, which memory_counters does not fill.
Result<long> private_memory_kib(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return Error{"cannot open process " + std::to_string(pid)};
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  // The extended structure begins with the same fields as the plain one; the size passed is what
  // tells the call to fill PrivateUsage too.
  const BOOL ok = ::K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                            sizeof counters);
  ::CloseHandle(process);
  if (!ok) return Error{"no memory figures for process " + std::to_string(pid)};
  return static_cast<long>(counters.PrivateUsage / 1024);
}

// Fails for every process, so a caller must treat the figure as unavailable rather than as an
// empty list.
Result<std::vector<MappingMemory>> private_memory_by_mapping(int) {
  return Error{"private memory per mapping is not available on Windows"};
}

Result<int> open_socket_count(int) {
  return Error{"counting the sockets of another process is not available on Windows"};
}

// An exited Windows process leaves nothing behind for its parent to collect:
// its handle is closed by whoever opened it, and there is no waiting state.
int uncollected_children() { return 0; }

// Inheritance is a property of the handle, set at creation through bInheritHandle. A child gets it
// only if its creation also asks for inheritance and no handle list leaves it out.
InheritableHandle::InheritableHandle() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open NUL: error " + std::to_string(::GetLastError()));
  // Kept as an integer because an inherited handle has the same value in the child, where the
  // number can be looked up.
  number_ = static_cast<long long>(reinterpret_cast<std::uintptr_t>(h));
}

InheritableHandle::~InheritableHandle() { ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number_))); }

// Wine's ntdll exports this function and that of Windows does not.
bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A result equal to the buffer size means the path was cut. A path of 300 characters first
    // returns 260 (MAX_PATH), the buffer grows to 520, and the second call returns 300. A failed
    // call returns 0 and so yields an empty path.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path{buffer};
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

std::vector<std::string> own_arguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  // Starts at 1 to leave out the program name. If parsing failed, argv is null and the list stays
  // empty.
  for (int i = 1; argv != nullptr && i < argc; ++i) out.push_back(win32::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::optional<std::string> current_thread_name() {
  // GetThreadDescription exists from Windows 10 1607 on, as its setter does.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return std::nullopt;
  PWSTR text = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &text)) || text == nullptr) return std::nullopt;
  // Copied before the system's buffer is freed below.
  std::string name = win32::narrow(text);
  ::LocalFree(text);
  return name;
}

// Writes straight to the system handle, past any C runtime buffering. False can come after part of
// the bytes has already gone out.
bool write_standard(StandardStream stream, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    // A write that succeeds with nothing written would otherwise repeat forever.
    if (!::WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return false;
    bytes.remove_prefix(done);
  }
  return true;
}

// Whatever cannot be read or established counts as no: the answer is true only when the list was
// examined and the user found in it.
bool only_current_user_may_access(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const auto user_sid = win32::current_user_sid();
  const std::vector<BYTE> user = user_sid ? *user_sid : std::vector<BYTE>{};
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  const bool wine = running_under_wine();

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null DACL grants everyone full access, so it is refused here. Outside wine the list must
  // hold exactly one entry and be protected, which keeps the parent folder's entries from being
  // inherited.
  bool ok = dacl != nullptr && !user.empty() && ::GetSecurityDescriptorControl(sd, &control, &revision) &&
            (wine || (dacl->AceCount == 1 && (control & SE_DACL_PROTECTED) != 0));
  bool user_allowed = false;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries of other types do not set user_allowed, so outside wine a single entry of such a
    // type ends in false.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID lies inside the entry, starting at SidStart, so the descriptor must stay allocated
    // until the loop is over.
    PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (::EqualSid(sid, const_cast<BYTE*>(user.data()))) {
      user_allowed = true;
    } else if (!(wine && ::EqualSid(sid, system))) {
      ok = false;
    }
  }
  ::FreeSid(system);
  ::LocalFree(sd);
  // Both are needed: under wine an empty list passes every check above, yet it admits nobody, the
  // user included.
  return ok && user_allowed;
}

// Windows has no signal mask: console control events reach a handler thread
// that the system starts, whatever the other threads do.
struct TerminationSignalsBlocked::Saved {};
TerminationSignalsBlocked::TerminationSignalsBlocked() : saved_(std::make_unique<Saved>()) {}
// Defined here, where Saved is a complete type, as unique_ptr needs that to delete it.
TerminationSignalsBlocked::~TerminationSignalsBlocked() = default;

}  // namespace vemra::platform
