// A file held open for reading so that, while it is held, nothing else can
// change what lies at its path: on Windows it is shared for reading only,
// so opening it for writing, renaming it or deleting it fails until it is
// let go, while programs may still read it and run it. A file checked
// through it is therefore the one a program started from its path runs.
// Linux has no such lock: there it is an ordinary read-only open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "core/result.hpp"

namespace vemra::platform {

class PinnedFile {
 public:
  // Fails, with the system's text, when the file cannot be opened so, for
  // example while another program has it open for writing.
  static Result<PinnedFile> open(const std::filesystem::path& path);

  PinnedFile(PinnedFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  PinnedFile& operator=(PinnedFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  PinnedFile(const PinnedFile&) = delete;
  PinnedFile& operator=(const PinnedFile&) = delete;
  ~PinnedFile() { close(); }

  // The size of the open file.
  Result<std::uint64_t> size() const;
  // Reads the next bytes into `buffer`: how many, 0 at the end.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  explicit PinnedFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_ = -1;
};

}  // namespace vemra::platform
