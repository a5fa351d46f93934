// A stand-in for the connector's Windows executable, used only by the
// installer test: the installer is proven with it before (and without) the
// real program. Like the connector it is a GUI-subsystem program that takes
// no arguments and keeps a hidden top-level window. It records each start,
// with the path it was started from, and each polite close (WM_CLOSE) in
// stand-in.log in the connector's data directory, where the test reads them
// and where the uninstaller must leave them. It ends by itself after two
// minutes, so a failed test leaves nothing running for long.
//
// `stand-in --hold FILE` instead keeps FILE open without sharing it, so that
// nothing can replace or delete it, as a program that is using it would, and
// logs "holding" once it does.
//
// `stand-in --shell` stands for the user's shell (Explorer's desktop), which
// wine's desktop does not register: its window is the one GetShellWindow
// returns, so that the installer finds a shell to start the connector
// through. It logs "shell" once it is, and ends after two minutes too.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace {

wchar_t g_log[MAX_PATH * 2];

void append(const wchar_t* what, const wchar_t* detail) {
  HANDLE f = CreateFileW(g_log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  wchar_t line[MAX_PATH + 64];
  std::swprintf(line, sizeof line / sizeof *line, L"%ls %lu %ls\n", what, GetCurrentProcessId(), detail);
  char utf8[sizeof line];
  const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
  DWORD written = 0;
  if (n > 1) WriteFile(f, utf8, static_cast<DWORD>(n - 1), &written, nullptr);
  CloseHandle(f);
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      append(L"closed", L"");
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      append(L"timed-out", L"");
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // The connector's own rule for its data directory: %LOCALAPPDATA%, else %APPDATA%.
  wchar_t base[MAX_PATH];
  DWORD len = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) len = GetEnvironmentVariableW(L"APPDATA", base, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 1;
  std::swprintf(g_log, sizeof g_log / sizeof *g_log, L"%ls\\VemraAI", base);
  CreateDirectoryW(g_log, nullptr);
  std::swprintf(g_log, sizeof g_log / sizeof *g_log, L"%ls\\VemraAI\\VuvuzAzidizaro", base);
  CreateDirectoryW(g_log, nullptr);
  std::swprintf(g_log, sizeof g_log / sizeof *g_log, L"%ls\\VemraAI\\VuvuzAzidizaro\\stand-in.log", base);

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc == 3 && std::wcscmp(argv[1], L"--hold") == 0) {
    HANDLE held = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    append(L"holding", argv[2]);
    Sleep(120 * 1000);
    return 0;
  }

  const bool shell = argv && argc == 2 && std::wcscmp(argv[1], L"--shell") == 0;

  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 1;

  WNDCLASSW cls{};
  cls.lpfnWndProc = on_message;
  cls.hInstance = instance;
  cls.lpszClassName = L"VemraStandIn";
  if (!RegisterClassW(&cls)) return 1;
  HWND window = CreateWindowW(cls.lpszClassName, L"stand-in", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                              nullptr, instance, nullptr);
  if (!window) return 1;
  SetTimer(window, 1, 120 * 1000, nullptr);
  if (shell) {
    // user32 exports it without declaring it.
    using SetShellWindowFn = BOOL(WINAPI*)(HWND);
    const auto set_shell_window = reinterpret_cast<SetShellWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
    if (!set_shell_window || !set_shell_window(window) || GetShellWindow() != window) return 1;
    append(L"shell", self);
  } else {
    append(L"started", self);
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
