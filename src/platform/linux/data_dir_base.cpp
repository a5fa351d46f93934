// Linux: environment variables and where the per-user data directory's
// base is.
#include "platform/platform.hpp"

#include <cstdlib>
#include <string_view>

#include "core/text.hpp"

namespace vemra::platform {

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text{value};
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path user_data_base() {
  // The Windows variables come first, exactly as on Windows, so tests and
  // users can point the connector anywhere; an empty value counts as set.
  if (auto v = environment_variable("LOCALAPPDATA")) return std::filesystem::path{*v};
  if (auto v = environment_variable("APPDATA")) return std::filesystem::path{*v};
  // The XDG rules: an empty XDG_DATA_HOME is treated as unset.
  if (auto v = environment_variable("XDG_DATA_HOME"); v && !v->empty()) return std::filesystem::path{*v};
  if (auto v = environment_variable("HOME"); v && !v->empty()) return std::filesystem::path{*v} / ".local" / "share";
  return std::filesystem::path{"."};
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace vemra::platform
