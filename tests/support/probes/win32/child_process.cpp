// Windows: child processes with CreateProcessW. Each child gets a process
// group of its own so that a stop request (Ctrl-Break) reaches it alone; a
// child that cannot be reached that way, and a kill, end with
// TerminateProcess and the exit code a POSIX shell would report.
#include "support/probes/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>

#include "platform/win32/command_line.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/spawn_attributes.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::probes {
namespace {

using platform::win32::Handle;
using platform::win32::last_error_text;
using platform::win32::widen;

std::wstring upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return s;
}

// This process's environment with the changes applied, as the block
// CreateProcessW takes: "name=value" strings, sorted by name without regard
// to case, ending with an empty one. Names compare without regard to case.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring> vars;  // upper-cased name -> "name=value"
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring kv{e};
      // Entries such as "=C:=C:\dir" start with '=': the name ends at the
      // next one.
      const auto eq = kv.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars[upper(kv.substr(0, eq))] = kv;
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wname = widen(name);
    if (value) vars[upper(wname)] = wname + L"=" + widen(*value);
    else vars.erase(upper(wname));
  }
  std::wstring out;
  for (const auto& [key, kv] : vars) {
    out += kv;
    out += L'\0';
  }
  out += L'\0';
  if (vars.empty()) out += L'\0';
  return out;
}

// A file the child inherits as a standard handle; "NUL" discards.
Handle open_inheritable(const std::filesystem::path& path, bool write) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  const std::wstring name = path.empty() ? std::wstring{L"NUL"} : path.wstring();
  HANDLE h = ::CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string() + ": " + last_error_text());
  return Handle{h};
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  std::wstring command_line = platform::win32::command_line(options.argv);
  std::wstring environment = environment_block(options.env);

  Handle in = open_inheritable({}, false);
  Handle out = open_inheritable(options.out_file, true);
  Handle err = open_inheritable(options.err_file, true);

  platform::win32::StandardHandlesOnly startup;
  if (auto built = startup.build(in.get(), out.get(), err.get()); !built) {
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + built.error().message());
  }
  PROCESS_INFORMATION pi{};
  const std::wstring workdir = options.workdir.empty() ? std::wstring{} : options.workdir.wstring();
  const BOOL ok = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                   environment.data(), workdir.empty() ? nullptr : workdir.c_str(),
                                   startup.startup(), &pi);
  const std::string why = ok ? std::string{} : last_error_text();
  if (!ok) throw std::runtime_error("cannot start " + options.argv[0] + ": " + why);
  ::CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  if (handle_ == nullptr) return;
  if (!status_) {
    ::TerminateProcess(handle_, 128 + static_cast<UINT>(StopRequest::kill));
    ::WaitForSingleObject(handle_, INFINITE);
  }
  ::CloseHandle(handle_);
}

void ChildProcess::request(StopRequest request) {
  if (status_ || handle_ == nullptr) return;
  // Ctrl-Break reaches a console child in its own process group, which the
  // connector handles like Ctrl-C. A child without a console cannot get it:
  // end it as the request would end a program that does not handle it.
  if (request != StopRequest::kill &&
      ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)) != 0) {
    return;
  }
  ::TerminateProcess(handle_, 128 + static_cast<UINT>(request));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (handle_ == nullptr) return std::nullopt;
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  if (::WaitForSingleObject(handle_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle_, &code)) return std::nullopt;
  status_ = static_cast<int>(code);
  return status_;
}

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

// Starting a program as another account takes that account's password or a
// service's privileges, which a program run by a user does not have.
bool may_start_as_other_user() { return false; }

}  // namespace vemra::probes
