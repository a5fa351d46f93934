// Windows: environment variables, read in UTF-16 and given out as UTF-8, and
// where the per-user data directory's base is.
#include "platform/platform.hpp"

#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

// The variable's UTF-16 value; nothing when it is unset. An empty value is
// set: GetEnvironmentVariableW then returns 0 without an error.
std::optional<std::wstring> wide_variable(const std::string& name) {
  const std::wstring wide_name = win32::widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring{};
    }
    // Too small: n is the size needed, terminator included. The value may
    // grow between the calls, so ask again.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return value;
  }
}

// Set and valid Unicode (no unpaired surrogate), as the wide text itself.
std::optional<std::wstring> unicode_variable(const std::string& name) {
  auto value = wide_variable(name);
  if (!value || !win32::narrow_strict(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const auto value = wide_variable(name);
  if (!value) return std::nullopt;
  return win32::narrow_strict(*value);
}

std::filesystem::path user_data_base() {
  // Built from the UTF-16 text: a narrow string would go through the ANSI
  // code page and lose every character outside it.
  if (auto v = unicode_variable("LOCALAPPDATA")) return std::filesystem::path{*v};
  if (auto v = unicode_variable("APPDATA")) return std::filesystem::path{*v};
  return std::filesystem::path{L"."};
}

// A Windows session always has a desktop to show the tray on.
bool display_available() { return true; }

}  // namespace vemra::platform
