// Windows: running a tool with CreateProcessW, its arguments quoted so that
// the C runtime's parser (CommandLineToArgvW's rules) gives each back as it
// was, and naming threads.
#include "platform/process.hpp"

#include <thread>

#include "platform/win32/command_line.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/spawn_attributes.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

std::wstring command_line(const Command& command) {
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return win32::command_line(argv);
}

void drain(HANDLE pipe, std::string& sink) {
  char buf[4096];
  DWORD n = 0;
  // Ends with ERROR_BROKEN_PIPE once every writer has closed its end.
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

// A pipe whose write end the child inherits and whose read end stays here.
Status make_pipe(win32::Handle& read_end, win32::Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return Error{win32::last_error_text()};
  read_end = win32::Handle{r};
  write_end = win32::Handle{w};
  if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) return Error{win32::last_error_text()};
  return Unit{};
}

}  // namespace

Result<CommandOutput> run_command(const Command& command) {
  win32::Handle out_r, out_w, err_r, err_w;
  if (auto made = make_pipe(out_r, out_w); !made) return std::move(made).error();
  if (auto made = make_pipe(err_r, err_w); !made) return std::move(made).error();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::Handle nul{::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  0, nullptr)};
  if (!nul.valid()) return Error{win32::last_error_text()};

  win32::StandardHandlesOnly startup;
  if (auto built = startup.build(nul.get(), out_w.get(), err_w.get()); !built) return std::move(built).error();

  std::wstring line = command_line(command);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, startup.startup(), &info)) {
    return Error{win32::last_error_text()};
  }
  const win32::Handle process{info.hProcess};
  const win32::Handle thread{info.hThread};
  // The child has its own copies; ours must go so the pipes end with it.
  out_w.reset();
  err_w.reset();
  nul.reset();

  // Anonymous pipes have no overlapped reads: standard error is drained on
  // a thread of its own so that a tool filling one pipe cannot stall.
  CommandOutput result;
  std::thread err_reader{[&] { drain(err_r.get(), result.err); }};
  drain(out_r.get(), result.out);
  err_reader.join();

  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  return result;
}

Status start_detached(const Command& command) {
  std::wstring line = command_line(command);
  const std::wstring program = win32::widen(command.program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle is inherited: the program must hold nothing of this one (the
  // data directory's lock above all), since it may outlive it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup, &info)) {
    return Error{win32::last_error_text()};
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return Unit{};
}

std::filesystem::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path{buffer};
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

void set_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on (and not in every
  // wine), so it is looked up at run time.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring wide = win32::widen(name.substr(0, 15));
  set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace vemra::platform
