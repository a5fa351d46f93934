// Used only by the installer test: runs the command line that follows its own
// name as Windows runs a program the user starts, without administrator
// rights, waits for it and ends with its status. Wine gives every process an
// elevated token, as Windows gives a program run as administrator; this
// starts the command with that token's linked limited one instead, which
// the command's own children inherit.
#include <windows.h>

#include <cstdio>

int wmain() {
  // The command line after this program's name (quoted or not) and the spaces after it.
  const wchar_t* rest = GetCommandLineW();
  if (*rest == L'"') {
    ++rest;
    while (*rest && *rest != L'"') ++rest;
    if (*rest) ++rest;
  } else {
    while (*rest && *rest != L' ' && *rest != L'\t') ++rest;
  }
  while (*rest == L' ' || *rest == L'\t') ++rest;
  if (!*rest) {
    std::fprintf(stderr, "usage: unelevated PROGRAM [ARGUMENTS]\n");
    return 2;
  }

  HANDLE token = nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) {
    std::fprintf(stderr, "unelevated: no linked token (error %lu)\n", GetLastError());
    return 2;
  }
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    std::fprintf(stderr, "unelevated: cannot duplicate the limited token (error %lu)\n", GetLastError());
    return 2;
  }
  static wchar_t command[32768];
  lstrcpynW(command, rest, sizeof command / sizeof *command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessAsUserW(primary, nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process)) {
    std::fprintf(stderr, "unelevated: cannot start %ls (error %lu)\n", command, GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
