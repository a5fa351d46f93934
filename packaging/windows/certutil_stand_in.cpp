// A stand-in for Windows' certutil.exe, used only by the installer test: the
// test puts it in the wine prefix's system folder, where the uninstaller runs
// certutil, and reads what it was asked to do. Each run appends its arguments,
// one a line, then a line "end", to certutil.log beside itself, and ends with
// status 0 as certutil does when it deleted a certificate.
#include <windows.h>
#include <shellapi.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 1;
  std::wstring log{self, len};
  log.replace(log.find_last_of(L'.'), std::wstring::npos, L".log");

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  std::wstring lines;
  for (int i = 1; i < argc; ++i) lines += std::wstring{argv[i]} + L"\n";
  lines += L"end\n";

  std::string utf8(lines.size() * 3, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, nullptr);
  HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, utf8.data(), static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(f);
  return ok && written == static_cast<DWORD>(n) ? 0 : 1;
}
