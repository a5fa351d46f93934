// Linux: flock(2) on an owner-only file. The descriptor is close-on-exec so
// that programs the connector starts (a browser, certutil) never inherit the
// lock and keep it after the connector has gone.
#include "platform/instance_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>


namespace vemra::platform {

Result<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{path.string() + ": " + std::strerror(errno)};
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock{fd, Outcome::Acquired};
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return InstanceLock{-1, Outcome::HeldElsewhere};
  return Error{path.string() + ": " + std::strerror(err)};
}

// Closing the last descriptor of the open file drops the flock.
void InstanceLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace vemra::platform
