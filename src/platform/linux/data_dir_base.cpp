// Linux: where the per-user data directory's base is.
#include "platform/platform.hpp"

#include <cstdlib>
#include <string_view>

#include "app/text.hpp"

namespace vemra::platform {
namespace {

std::optional<std::string_view> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text{value};
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path user_data_base() {
  // The Windows variables come first, exactly as on Windows, so tests and
  // users can point the connector anywhere; an empty value counts as set.
  if (auto v = env_utf8("LOCALAPPDATA")) return std::filesystem::path{*v};
  if (auto v = env_utf8("APPDATA")) return std::filesystem::path{*v};
  // The XDG rules: an empty XDG_DATA_HOME is treated as unset.
  if (auto v = env_utf8("XDG_DATA_HOME"); v && !v->empty()) return std::filesystem::path{*v};
  if (auto v = env_utf8("HOME"); v && !v->empty()) return std::filesystem::path{*v} / ".local" / "share";
  return std::filesystem::path{"."};
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace vemra::platform
