// Whole-file reads and writes with the operating system's error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/result.hpp"

namespace vemra {

// Reads the whole file; a directory or unreadable file is an error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vemra
