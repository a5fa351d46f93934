// Linux: flock(2) on /tmp/vemra-<name>.lock; the kernel lets go when the
// holder exits, however it ends.
#include "support/probes/machine_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemra::probes {

MachineLock::MachineLock(const std::string& name) {
  const std::string path = "/tmp/vemra-" + name + ".lock";
  // Any user's tests may need the same lock.
  const mode_t old_mask = umask(0);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  umask(old_mask);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      throw std::runtime_error("cannot lock " + path);
    }
  }
  handle_ = fd;
}

MachineLock::~MachineLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

}  // namespace vemra::probes
