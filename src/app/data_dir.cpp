// data_dir on top of the platform's per-user base directory.
#include "app/data_dir.hpp"

#include "platform/platform.hpp"

namespace vemra {

std::filesystem::path data_dir() {
  return platform::user_data_base() / "VemraAI" / "VuvuzAzidizaro";
}

}  // namespace vemra
