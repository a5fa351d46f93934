// Paths as UTF-8 text and back. path::string() and a path built from a
// std::string use the ANSI code page on Windows, which cannot hold every
// user name or folder; these go through UTF-8 on every system, which is
// what the log, SQLite and the connector's own texts use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vemra {

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string{text.begin(), text.end()};
}

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path{std::u8string{text.begin(), text.end()}};
}

}  // namespace vemra
