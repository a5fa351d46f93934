// The per-user data directory: <base>/VemraAI/VuvuzAzidizaro, recomputed from
// the environment at every call and never created by data_dir itself.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace vemra {

std::filesystem::path data_dir();

// The file in the data directory whose lock marks the one running connector.
inline constexpr const char* INSTANCE_LOCK_FILE = "connector.lock";

// Creates `dir` and whatever of its parents is missing. The directory and its
// parent (VemraAI/VuvuzAzidizaro for the data directory) are created readable
// by their owner only; directories that exist keep their mode, and the base
// above them is created with the default one.
Status create_data_dir(const std::filesystem::path& dir);

}  // namespace vemra
