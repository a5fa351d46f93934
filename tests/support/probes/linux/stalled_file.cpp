// Linux: a FIFO opened for reading without blocking and never read.
#include "support/probes/stalled_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemra::probes {

Result<StalledFile> StalledFile::create(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return Error{"mkfifo " + path.string() + ": " + std::strerror(errno)};
  // Non-blocking, so opening does not wait for a writer.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return Error{"open " + path.string() + ": " + std::strerror(errno)};
  return StalledFile{reader};
}

StalledFile::StalledFile(StalledFile&& other) noexcept : reader_(other.reader_) { other.reader_ = -1; }

StalledFile::~StalledFile() {
  if (reader_ >= 0) ::close(reader_);
}

}  // namespace vemra::probes
