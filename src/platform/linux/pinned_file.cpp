// Linux: a read-only descriptor; nothing stops other programs of the user
// from replacing the file, and nothing runs from it here.
#include "platform/pinned_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemra::platform {

Result<PinnedFile> PinnedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  return PinnedFile{fd};
}

Result<std::uint64_t> PinnedFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Error{std::strerror(errno)};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> PinnedFile::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error{std::strerror(errno)};
  }
}

void PinnedFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace vemra::platform
