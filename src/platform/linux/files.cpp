// Linux: owner-only directories and files through mkdir(2) and open(2), whose
// mode applies only to what they create.
#include "platform/files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/linux/fd.hpp"

namespace vemra::platform {
namespace {

Error os_error(int code) { return Error{std::strerror(code)}; }

// Writes all of `content` at the descriptor's position, or from `offset` on.
Status write_all(int fd, std::string_view content, std::optional<off_t> offset = std::nullopt) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = offset ? ::pwrite(fd, content.data() + done, content.size() - done, *offset + static_cast<off_t>(done))
                             : ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error{"nothing was written"};
    done += static_cast<std::size_t>(n);
  }
  return Unit{};
}

}  // namespace

Status make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Unit{};
  const int err = errno;
  struct stat st {};
  // Something already there counts only when it is a directory (or a link to one).
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
  return os_error(err == EEXIST ? ENOTDIR : err);
}

Result<bool> restrict_own_directory(const std::filesystem::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return errno == ELOOP ? Result<bool>{false} : Result<bool>{os_error(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
  if (::fchmod(fd.get(), 0700) != 0) return os_error(errno);
  return true;
}

Status create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Status{Unit{}} : Status{os_error(errno)};
  ::close(fd);
  return Unit{};
}

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  // Not truncated at open: what is there must first prove to be our own
  // regular file. O_NONBLOCK keeps a FIFO without a reader from holding the
  // open; a link is not followed.
  Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)};
  if (fd.get() < 0) return errno == ELOOP ? Error{"it is a symbolic link, which is not followed"} : os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  if (st.st_uid != ::geteuid()) return Error{"the file belongs to another user"};
  // O_CREAT's mode applies only to new files; narrow an existing one too.
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) return os_error(errno);
  Status written = write_all(fd.get(), content);
  if (written && ::fsync(fd.get()) != 0) written = os_error(errno);
  if (::close(fd.release()) != 0 && written) return os_error(errno);
  return written;
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  Status written = write_all(fd, content);
  if (::close(fd) != 0 && written) return os_error(errno);
  return written;
}

Status restrict_to_owner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return os_error(errno);
  return Unit{};
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return Unit{};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return Unit{};
}

bool only_current_user_may_access(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<bool> owned_by_current_user(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid == ::geteuid();
}

}  // namespace vemra::platform

namespace vemra::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) return os_error(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<AppendFile> AppendFile::open_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  return AppendFile{fd};
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool AppendFile::write_all(std::string_view data) {
  return static_cast<bool>(platform::write_all(static_cast<int>(handle_), data));
}

Result<HeldFile> HeldFile::open_private(const std::filesystem::path& path) {
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
  return HeldFile{fd.release()};
}

void HeldFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::string> HeldFile::read_start(std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), data.data() + done, size - done, static_cast<off_t>(done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

// pwrite, unlike a store into a mapped page, reports a file that was cut
// short or a disk that has no room left as an error instead of a SIGBUS.
Status HeldFile::write_at(std::uint64_t offset, std::string_view bytes) {
  return write_all(static_cast<int>(handle_), bytes, static_cast<off_t>(offset));
}

// Only the inode number is asked for. Asking for a file's times (as stat
// and fstat do) makes its next write stamp a fine-grained time and so
// dirty the inode, which on ext4 costs a journal update at every mark that
// a sync elsewhere then waits for.
bool HeldFile::is_at(const std::filesystem::path& path) const {
  struct statx held {}, named {};
  if (::statx(static_cast<int>(handle_), "", AT_EMPTY_PATH, STATX_INO, &held) != 0 ||
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &named) != 0) {
    return false;
  }
  return held.stx_dev_major == named.stx_dev_major && held.stx_dev_minor == named.stx_dev_minor &&
         held.stx_ino == named.stx_ino;
}

}  // namespace vemra::platform
