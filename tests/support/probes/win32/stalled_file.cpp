// Windows: named pipes live under \\.\pipe\, never in a folder, so a file
// path cannot be made to stall its writers.
#include "support/probes/stalled_file.hpp"

namespace vemra::probes {

Result<StalledFile> StalledFile::create(const std::filesystem::path& path) {
  return Error{"a stalled file at " + path.string() + " is not available on Windows (no named pipes in folders)"};
}

StalledFile::StalledFile(StalledFile&& other) noexcept : reader_(other.reader_) { other.reader_ = -1; }

StalledFile::~StalledFile() = default;

}  // namespace vemra::probes
