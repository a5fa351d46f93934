// Owner-only directories and files: the data directory holds the company's
// accounts, its log and its secrets, so what the connector creates there is
// readable by the user who runs it and nobody else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace vemra::platform {

// Creates the directory `path` (its parent must exist) readable only by its
// owner. An existing directory is fine and keeps the mode it has.
Status make_private_directory(const std::filesystem::path& path);

// Takes other users' access away from the existing directory `path` when it
// belongs to the current user (a directory made before the connector's
// first start keeps the mode it was made with): true when that changed
// something. A directory of another user, and a symbolic link (never
// followed), are left as they are: false.
Result<bool> restrict_own_directory(const std::filesystem::path& path);

// Creates `path` as an empty owner-only file when nothing exists there. An
// existing file is left alone, mode included.
Status create_private_file(const std::filesystem::path& path);

// Creates or truncates `path` readable and writable by its owner only, writes
// `content` and syncs it to disk. An existing file's permissions are narrowed
// to the owner as well. Something at `path` that is not a regular file of the
// current user (a link, which is not followed, a device, a file of another
// user) is an error and stays untouched. (On Windows the content is written
// to a new file that then replaces the old one.)
Status write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates `path` owner-only with `content`, only when nothing exists there;
// an existing file is an error and stays untouched.
Status write_new_private_file(const std::filesystem::path& path, std::string_view content);

// Narrows an existing file to its owner (read and write), whoever could
// reach it before.
Status restrict_to_owner(const std::filesystem::path& path);

// True when only the current user may open the file or directory at `path`:
// no group or other permission bits on Linux; on Windows a protected access
// list with a single entry, which admits the current user (under wine, which
// derives access lists from Unix modes, only that no one but the user and
// SYSTEM is admitted). False when the path cannot be read.
bool only_current_user_may_access(const std::filesystem::path& path);

// Whether the file or directory at `path` belongs to the current user (its
// owner on Linux, its owner SID on Windows); nothing when it cannot be asked.
std::optional<bool> owned_by_current_user(const std::filesystem::path& path);

// Reads the whole file in binary; a directory or unreadable file is an
// error with the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// A file that is only ever appended to, such as a log: created owner-only
// when missing, opened so that every write lands at its current end.
class AppendFile {
 public:
  static Result<AppendFile> open_private(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `data`; false when the system refused part of it (a full
  // or failing disk), in which case the rest is dropped.
  bool write_all(std::string_view data);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_ = -1;
};

// A small file of fixed size mapped into memory and shared with the system's
// file cache: what is stored into it is in the file at once, without a
// system call, and stays there when the process is killed or crashes; only
// a power cut before the system writes the page back can lose it. Created
// owner-only when missing and grown to `size` when shorter; of a longer
// file the first `size` bytes are mapped.
class MappedFile {
 public:
  static Result<MappedFile> open_private(const std::filesystem::path& path, std::size_t size);

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { unmap(); }

  std::span<std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void unmap();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vemra::platform
