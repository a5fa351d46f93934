// Windows: opening a folder, file or URL with the user's default handler
// through the shell, which starts it without a console window.
#include "platform/shell.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/win32/utf.hpp"

namespace vemra::platform {

Status open_external(const std::string& target) {
  const std::wstring wide = win32::widen(target);
  // COM may be needed by the handler the shell picks; a thread that has
  // not initialised it gets it here (balanced below when this call did it).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE rc = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const DWORD err = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values above 32 mean success; the others are old-style error codes, and
  // GetLastError holds the system's own.
  const auto code = reinterpret_cast<INT_PTR>(rc);
  if (code > 32) return Unit{};
  const DWORD reason = err != ERROR_SUCCESS ? err : static_cast<DWORD>(code);
  return Error{"cannot open " + target + ": " + win32::error_text(reason)};
}

}  // namespace vemra::platform
