// The per-user data directory: <base>/VemraAI/VuvuzAzidizaro, recomputed from
// the environment at every call and never created here.
#pragma once

#include <filesystem>

namespace vemra {

std::filesystem::path data_dir();

}  // namespace vemra
