// Windows: the crash handler. An unhandled exception (an access violation,
// a stack overflow, ...), std::terminate, abort() (OpenSSL's fatal errors,
// a failed stack check), the C runtime's invalid-parameter report and a
// pure virtual call all end in one filter, which
// hands the failing thread's context to a writer thread started beforehand
// and waits for it: the failing thread may have no stack left (a stack
// overflow) and the heap may be what broke, so the writer uses only what
// install prepared. It writes an owner-only minidump named by the time,
// removes the dumps beyond the newest few, and the process ends with the
// exception's code.
#include "platform/crash_dumps.hpp"

#include <windows.h>

#include <dbghelp.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

// Codes of the connector's own (the customer bit set) for the ends that are
// no system exception, so that a dump (and the exit code) tells them apart.
constexpr DWORD TERMINATE_CODE = 0xE0564D01;
constexpr DWORD ABORT_CODE = 0xE0564D02;
constexpr DWORD INVALID_PARAMETER_CODE = 0xE0564D03;
constexpr DWORD PURE_CALL_CODE = 0xE0564D04;

// _WRITE_ABORT_MSG and _CALL_REPORTFAULT of the C runtime's abort
// behaviour: no message box that waits for a click, no report of its own.
constexpr unsigned ABORT_MESSAGE_AND_REPORT = 0x1 | 0x2;

// How long the failing thread waits for the writer. A writer that hangs
// (a lock held by the thread that failed) must not keep a dead process
// around for ever.
constexpr DWORD WRITER_LIMIT_MS = 120'000;

// Most files of the folder a crashed process looks at when removing old
// dumps. With more (which only happens if something else fills the folder)
// it leaves them for the next start, which lists them all.
constexpr std::size_t MAX_LISTED = 64;

// Without full memory a dump shows every thread's stack, registers and
// modules, which is what a crash needs, and keeps the heap (the
// connector's keys and the company's accounts) out of it.
constexpr MINIDUMP_TYPE DUMP_TYPE =
    static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules);

// Everything the writer needs, made at install time and never freed.
struct CrashWriter {
  std::unique_ptr<win32::OwnerOnly> owner_only;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  // The folder with a trailing separator, then room for a file name.
  std::unique_ptr<wchar_t[]> path;
  std::size_t folder_length = 0;
  // The folder's dumps as a FindFirstFileW pattern.
  std::wstring pattern;
  HANDLE request = nullptr;  // set by the failing thread
  HANDLE done = nullptr;     // set by the writer
  DWORD writer_thread = 0;
  EXCEPTION_POINTERS* exception = nullptr;
  DWORD failing_thread = 0;
  // Scratch for listing the folder.
  char names[MAX_LISTED][crash_dumps::NAME_CAPACITY] = {};
  std::string_view views[MAX_LISTED];
};

CrashWriter* g_writer = nullptr;
LONG g_claimed = 0;

// Puts the ASCII `name` after the folder in the writer's path.
const wchar_t* path_of(CrashWriter& w, std::string_view name) {
  wchar_t* out = w.path.get() + w.folder_length;
  for (const char c : name) *out++ = static_cast<wchar_t>(static_cast<unsigned char>(c));
  *out = L'\0';
  return w.path.get();
}

void write_dump(CrashWriter& w) {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  char name[crash_dumps::NAME_CAPACITY];
  const std::size_t length = crash_dumps::format_name(
      {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond}, ::GetCurrentProcessId(), name);
  const wchar_t* path = path_of(w, {name, length});
  const HANDLE file =
      ::CreateFileW(path, GENERIC_WRITE, 0, w.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION exception{w.failing_thread, w.exception, FALSE};
  const BOOL written = ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, DUMP_TYPE,
                                           &exception, nullptr, nullptr);
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
  // A cut dump helps no-one and would push a whole one out.
  if (!written) ::DeleteFileW(path);
}

// Copies an ASCII file name into `out`; false for anything longer or not
// ASCII, which no dump is.
bool copy_ascii(const wchar_t* name, std::span<char, crash_dumps::NAME_CAPACITY> out, std::size_t& length) {
  length = 0;
  for (; name[length] != L'\0'; ++length) {
    if (length + 1 == out.size() || name[length] > 0x7F) return false;
    out[length] = static_cast<char>(name[length]);
  }
  return true;
}

void remove_old_dumps(CrashWriter& w) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW(w.pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  std::size_t count = 0;
  bool complete = true;
  do {
    if (count == MAX_LISTED) {
      complete = false;
      break;
    }
    std::size_t length = 0;
    if (!copy_ascii(found.cFileName, w.names[count], length)) continue;
    w.views[count] = std::string_view{w.names[count], length};
    ++count;
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  if (!complete) return;
  const std::size_t dumps = crash_dumps::sort_dumps({w.views, count});
  for (std::size_t i = 0; i + crash_dumps::KEEP < dumps; ++i) ::DeleteFileW(path_of(w, w.views[i]));
}

DWORD WINAPI writer_main(void* context) {
  CrashWriter& w = *static_cast<CrashWriter*>(context);
  ::WaitForSingleObject(w.request, INFINITE);
  write_dump(w);
  remove_old_dumps(w);
  ::SetEvent(w.done);
  return 0;
}

// GCC's C++ exceptions travel as SEH exceptions of this code (the customer
// bit and "GCC"); the low bits tell throw from unwind.
constexpr DWORD GCC_EXCEPTION_MASK = 0x20FFFFFF;
constexpr DWORD GCC_EXCEPTION_CODE = 0x20474343;

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  // A C++ exception that no frame catches arrives here first. GCC's runtime
  // expects it back, and then calls std::terminate (whose handler writes
  // the dump, at the throw with the stack not unwound); mingw's own filter,
  // which this one replaces, does the same.
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  if ((record.ExceptionCode & GCC_EXCEPTION_MASK) == GCC_EXCEPTION_CODE &&
      (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  CrashWriter& w = *g_writer;
  const DWORD self = ::GetCurrentThreadId();
  if (::InterlockedCompareExchange(&g_claimed, 1, 0) == 0) {
    w.exception = exception;
    w.failing_thread = self;
    ::SetEvent(w.request);
    ::WaitForSingleObject(w.done, WRITER_LIMIT_MS);
  } else if (self != w.writer_thread) {
    // Another thread failed first; it ends the process once its dump is
    // written. A failing writer ends it at once.
    ::Sleep(INFINITE);
  }
  ::TerminateProcess(::GetCurrentProcess(), record.ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// std::terminate, abort() and the runtime's reports are no exception: the
// filter gets this thread's context as if one of `code` had been raised
// here. Raising a real one would pass it through the frames of the stack,
// whose handlers (C++ cleanups among them) are no place for it.
[[noreturn, gnu::noinline]] void dump_here(DWORD code) {
  CONTEXT context{};
  ::RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  on_unhandled_exception(&pointers);
  std::_Exit(EXIT_FAILURE);  // not reached: the filter ends the process
}

[[noreturn]] void on_terminate() { dump_here(TERMINATE_CODE); }

void __cdecl on_abort(int) { dump_here(ABORT_CODE); }

void __cdecl on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, std::uintptr_t) {
  dump_here(INVALID_PARAMETER_CODE);
}

void __cdecl on_pure_call() { dump_here(PURE_CALL_CODE); }

using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, std::uintptr_t);
using PureCallHandler = void(__cdecl*)();

// Sets the handlers of msvcrt.dll itself, which the connector's libraries
// (OpenSSL, SQLite) call into. mingw's _set_invalid_parameter_handler and
// _set_purecall_handler only record a handler for mingw's own code, and its
// import library has no _set_abort_behavior, so they are looked up by name;
// one a Windows version lacks is left out.
void install_runtime_handlers() {
  const HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
  if (crt == nullptr) return;
  using SetAbortBehavior = unsigned(__cdecl*)(unsigned, unsigned);
  using SetInvalidParameter = InvalidParameterHandler(__cdecl*)(InvalidParameterHandler);
  using SetPureCall = PureCallHandler(__cdecl*)(PureCallHandler);
  // Through void*: FARPROC's own type matches none of them.
  const auto find = [crt](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(crt, name)); };
  if (auto set = reinterpret_cast<SetAbortBehavior>(find("_set_abort_behavior"))) {
    set(0, ABORT_MESSAGE_AND_REPORT);
  }
  if (auto set = reinterpret_cast<SetInvalidParameter>(find("_set_invalid_parameter_handler"))) {
    set(&on_invalid_parameter);
  }
  if (auto set = reinterpret_cast<SetPureCall>(find("_set_purecall_handler"))) set(&on_pure_call);
}

}  // namespace

Status install_crash_handler(const std::filesystem::path& folder) {
  if (g_writer != nullptr) return Error{"the crash handler is already installed"};
  if (auto made = make_private_directory(folder); !made) {
    return Error{"cannot create " + utf8_of(folder) + ": " + made.error().message()};
  }
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();

  auto w = std::make_unique<CrashWriter>();
  w->owner_only = std::make_unique<win32::OwnerOnly>(std::move(owner_only).value());
  // The descriptor points into the access list, which stays where it is now.
  w->attributes = w->owner_only->attributes();
  std::wstring dir = folder.wstring();
  if (!dir.ends_with(L'\\') && !dir.ends_with(L'/')) dir += L'\\';
  w->folder_length = dir.size();
  w->path = std::make_unique<wchar_t[]>(dir.size() + crash_dumps::NAME_CAPACITY);
  dir.copy(w->path.get(), dir.size());
  w->pattern = dir + L"crash-*.dmp";

  w->request = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The writer's own stack, of the default size, is what MiniDumpWriteDump
  // runs on whatever state the failing thread's is in.
  const HANDLE thread = w->request == nullptr || w->done == nullptr
                            ? nullptr
                            : ::CreateThread(nullptr, 0, &writer_main, w.get(), 0, &w->writer_thread);
  if (thread == nullptr) {
    const std::string why = win32::last_error_text();
    if (w->request != nullptr) ::CloseHandle(w->request);
    if (w->done != nullptr) ::CloseHandle(w->done);
    return Error{"cannot start the crash report writer: " + why};
  }
  ::CloseHandle(thread);
  g_writer = w.release();

  ::SetUnhandledExceptionFilter(&on_unhandled_exception);
  // GCC's runtime sends a pure virtual call of code it compiled to
  // std::terminate; the C runtime's handlers catch those of other code.
  std::set_terminate(&on_terminate);
  std::signal(SIGABRT, &on_abort);
  _set_invalid_parameter_handler(&on_invalid_parameter);
  _set_purecall_handler(&on_pure_call);
  install_runtime_handlers();
  return Unit{};
}

}  // namespace vemra::platform
