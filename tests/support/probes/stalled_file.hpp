// A path whose writers stall: a named pipe that is held open for reading but
// never read, so a write blocks once the pipe's buffer is full. Used to
// measure what a hung disk or log writer costs the code around it.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace vemra::probes {

class StalledFile {
 public:
  // Creates the pipe at `path` (nothing may exist there) and opens its
  // reading end. Fails where the system has no named pipes in folders.
  static Result<StalledFile> create(const std::filesystem::path& path);

  StalledFile(StalledFile&& other) noexcept;
  StalledFile& operator=(StalledFile&&) = delete;
  StalledFile(const StalledFile&) = delete;
  StalledFile& operator=(const StalledFile&) = delete;
  // Closing the reading end hands a blocked writer a broken pipe: keep the
  // object as long as a writer may be blocked on it.
  ~StalledFile();

 private:
  explicit StalledFile(int reader) : reader_(reader) {}
  int reader_ = -1;
};

}  // namespace vemra::probes
