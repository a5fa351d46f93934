// Windows: a message box that closes by itself. MessageBoxTimeout is not
// part of the documented API (and wine ignores its time-out), so the box runs
// with a thread timer whose procedure, called from the box's own message
// loop, closes the box when the time is up.
#include "platform/notice.hpp"

#include <windows.h>

#include <string>
#include <thread>

#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

// Closes the message box (class "#32770", the dialog class) that the timer's
// thread owns. WM_CLOSE on a box with only an OK button ends it as OK does.
BOOL CALLBACK close_dialog(HWND window, LPARAM) {
  wchar_t name[16] = {};
  if (::GetClassNameW(window, name, 16) > 0 && std::wstring_view{name} == L"#32770") {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

void CALLBACK on_timeout(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  ::EnumThreadWindows(::GetCurrentThreadId(), close_dialog, 0);
}

}  // namespace

void show_notice(std::string_view title, std::string_view text, std::chrono::seconds timeout) {
  const std::wstring wide_title = win32::widen(title);
  const std::wstring wide_text = win32::widen(text);
  const auto millis = static_cast<UINT>(std::chrono::milliseconds{timeout}.count());
  const UINT_PTR timer = ::SetTimer(nullptr, 0, millis, on_timeout);
  // Topmost and in the foreground: at log-on the box would otherwise open
  // behind whatever the user started first.
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(),
                MB_OK | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND);
  if (timer != 0) ::KillTimer(nullptr, timer);
}

void show_notice_detached(std::string_view title, std::string_view text, std::chrono::seconds timeout) {
  try {
    std::thread{[title = std::string{title}, text = std::string{text}, timeout] {
      show_notice(title, text, timeout);
    }}.detach();
  } catch (const std::system_error&) {
    // Without a thread there is no box; the log still has the line.
  }
}

}  // namespace vemra::platform
