// Owner-only directories and files: the data directory holds the company's
// accounts, its log and its secrets, so what the connector creates there is
// readable by the user who runs it and nobody else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// Moves the file `from` to `to`, replacing a file there. On Windows a brief
// hold by another program (an antivirus scanner looking at a file just
// written) is waited out for a few seconds at most (see file_retry.hpp).
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file at `path`; nothing there is no error. Waits out a brief
// hold on Windows like replace_file.
Status remove_file(const std::filesystem::path& path);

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

// A small file that is held open and rewritten in place, such as a record
// of the step in progress: created owner-only when missing (an existing file
// keeps its mode; on Linux a link is not followed, and on Windows nobody can
// remove or rename the file while it is held). What a write puts there is in
// the system's file cache when it returns, so it is what the next process to
// open the file reads even when this one is killed or crashes right after;
// only a power cut before the system writes it out can lose it. A write
// that fails (a full disk, say) is an error returned, whatever someone else
// did to the file meanwhile (cut it short, removed it).
class HeldFile {
 public:
  static Result<HeldFile> open_private(const std::filesystem::path& path);

  HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  HeldFile& operator=(HeldFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { close(); }

  // The first `size` bytes of the file, or all of it when it is shorter.
  Result<std::string> read_start(std::size_t size);
  // Writes all of `bytes` at `offset`, growing the file when it ends before.
  Status write_at(std::uint64_t offset, std::string_view bytes);
  // Whether `path` still names this file: false once it was removed, moved
  // away or replaced by another file (or it cannot be looked up).
  bool is_at(const std::filesystem::path& path) const;

 private:
  explicit HeldFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_ = -1;
};

}  // namespace vemra::platform
