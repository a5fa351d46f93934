// data_dir on top of the platform's per-user base directory.
#include "config/data_dir.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace vemra {

// Names the data directory under the per-user base and creates such a directory level by level,
// outermost first, stopping at the first failure.
std::filesystem::path data_dir() {
  return platform::user_data_base() / "VemraAI" / "VuvuzAzidizaro";
}

// For a bare relative name both `parent` and `base` are empty, so those steps are skipped and only
// `dir` is made.
Status create_data_dir(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  const std::filesystem::path base = parent.parent_path();
  if (!base.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return Error{ec.message()};
  }
  if (!parent.empty()) {
    if (auto made = platform::make_private_directory(parent); !made) return made;
  }
  return platform::make_private_directory(dir);
}

}  // namespace vemra
