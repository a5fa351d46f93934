// The per-user data directory: <base>/VemraAI/VuvuzAzidizaro, recomputed from
// the environment at every call and never created by data_dir itself.
#pragma once

#include <filesystem>

#include "app/result.hpp"

namespace vemra {

std::filesystem::path data_dir();

// Creates `dir` and whatever of its parents is missing. The directory and its
// parent (VemraAI/VuvuzAzidizaro for the data directory) are created readable
// by their owner only; directories that exist keep their mode, and the base
// above them is created with the default one.
Status create_data_dir(const std::filesystem::path& dir);

}  // namespace vemra
