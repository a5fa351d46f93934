// Whole-file reads with POSIX calls, so failures are values, never exceptions.
#include "app/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vemra {

// Collects the file in chunks until read returns 0, retrying calls a signal interrupted. Any other
// error discards what was read and returns the system's message.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before strerror gets to use it.
      const int err = errno;
      ::close(fd);
      return Error{std::strerror(err)};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vemra
