// Windows: the current user's Internet settings (the proxy that the system's
// own HTTP stack and most browsers use), read from the registry.
#include "platform/system_proxy.hpp"

#include <windows.h>

#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

std::optional<DWORD> read_dword(const std::wstring& subkey, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  // RRF_RT_DWORD also takes a four-byte REG_BINARY, which some tools write.
  if (::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::string read_text(const std::wstring& subkey, const wchar_t* name) {
  // The value may change between asking for its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
      return {};
    }
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return {};
    buffer.resize(wcsnlen(buffer.data(), buffer.size()));
    return win32::narrow(buffer);
  }
  return {};
}

}  // namespace

InternetSettings read_internet_settings(const std::string& subkey) {
  const std::wstring key = win32::widen(subkey);
  InternetSettings s;
  s.proxy_enable = read_dword(key, L"ProxyEnable").value_or(0) != 0;
  s.proxy_server = read_text(key, L"ProxyServer");
  s.proxy_override = read_text(key, L"ProxyOverride");
  s.auto_config_url = read_text(key, L"AutoConfigURL");
  return s;
}

SystemProxySettings system_proxy_settings() { return read_internet_settings(); }

}  // namespace vemra::platform
