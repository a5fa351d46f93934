// The proxy the user set for the whole system, as the operating system keeps
// it: the environment variables that curl and most Unix tools read, or the
// Windows Internet settings. Only the raw values; which proxy a connection
// takes is decided by the cloud link.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vemra::platform {

// The proxy variables that are set, by exact name (https_proxy, HTTPS_PROXY,
// http_proxy, no_proxy, NO_PROXY), with their values as they stand.
struct ProxyEnvironment {
  std::map<std::string, std::string> variables;
  friend bool operator==(const ProxyEnvironment&, const ProxyEnvironment&) = default;
};

// The user's Internet settings (WinINet) as stored in the registry; a value
// that is missing reads as disabled or empty.
struct InternetSettings {
  bool proxy_enable = false;
  std::string proxy_server;    // "host:port" or "http=host:port;https=host:port;..."
  std::string proxy_override;  // ';'-separated patterns, "<local>"
  std::string auto_config_url; // a configuration script, which the connector does not run
  friend bool operator==(const InternetSettings&, const InternetSettings&) = default;
};

using SystemProxySettings = std::variant<ProxyEnvironment, InternetSettings>;

// Linux: the environment; Windows: the current user's Internet settings.
SystemProxySettings system_proxy_settings();

#ifdef _WIN32
// The Internet settings stored under HKEY_CURRENT_USER\<subkey>; the product
// reads the standard key, tests a key of their own.
inline constexpr const char* INTERNET_SETTINGS_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
InternetSettings read_internet_settings(const std::string& subkey = INTERNET_SETTINGS_KEY);
#endif

}  // namespace vemra::platform
