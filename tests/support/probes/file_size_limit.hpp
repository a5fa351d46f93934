// A cap on the size of any file this process writes, for as long as the
// object lives: writes beyond it fail as they do on a full disk. Used to
// show what the code does when the disk fills up.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace vemra::probes {

class FileSizeLimit {
 public:
  // Fails where the system has no such limit (Windows).
  static Result<std::unique_ptr<FileSizeLimit>> apply(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  struct Saved;

 private:
  explicit FileSizeLimit(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

}  // namespace vemra::probes
