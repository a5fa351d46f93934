// Test helpers on Windows: the environment in UTF-16 and reading back a
// file's access list.
#include "support/test_support.hpp"

#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <vector>

namespace vemra::test {
namespace {

std::wstring wide(const std::string& utf8) {
  const std::u8string u8{utf8.begin(), utf8.end()};
  return std::filesystem::path{u8}.wstring();
}

std::string utf8(const std::wstring& w) {
  const std::u8string u8 = std::filesystem::path{w}.u8string();
  return std::string{u8.begin(), u8.end()};
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring n = wide(name);
  // The C runtime keeps a copy of its own (read by getenv, as OpenSSL does);
  // an empty value removes a variable there, so the system's copy, which
  // can hold an empty value, is set afterwards.
  ::_wputenv_s(n.c_str(), value ? wide(*value).c_str() : L"");
  ::SetEnvironmentVariableW(n.c_str(), value ? wide(*value).c_str() : nullptr);
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring n = wide(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string{};
  }
  std::wstring value(size, L'\0');
  const DWORD n_read = ::GetEnvironmentVariableW(n.c_str(), value.data(), size);
  value.resize(n_read);
  return utf8(value);
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine keeps no security descriptors: it derives one from the file's Unix
// mode, with an ACE for SYSTEM, one for the owner and one for Everyone
// when others may read. There the check is that no one but the user (and
// SYSTEM, which wine always adds) is admitted.
bool owner_only(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  HANDLE token = nullptr;
  std::vector<BYTE> user;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    ::CloseHandle(token);
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  const bool wine = running_under_wine();

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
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
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) {
      user_allowed = true;
    } else if (!(wine && ::EqualSid(sid, system))) {
      ok = false;
    }
  }
  ::FreeSid(system);
  ::LocalFree(sd);
  return ok && user_allowed;
}

bool private_file(const std::filesystem::path& path) { return owner_only(path); }
bool private_dir(const std::filesystem::path& path) { return owner_only(path); }

}  // namespace vemra::test
