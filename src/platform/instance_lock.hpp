// One running connector per user: an exclusive lock on a file in the data
// directory, held for as long as the object lives. The operating system drops
// it when the process ends, however it ends, so a crash never leaves a stale
// lock behind.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace vemra::platform {

class InstanceLock {
 public:
  enum class Outcome { Acquired, HeldElsewhere };

  // Opens `path` (created owner-only when missing) and tries to lock it
  // without waiting. The result holds the lock only when its outcome() is
  // Acquired; HeldElsewhere means another process has it. An error means the
  // file could not be opened or locked at all.
  static Result<InstanceLock> try_acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  Outcome outcome() const { return outcome_; }

 private:
  InstanceLock(std::intptr_t handle, Outcome outcome) : handle_(handle), outcome_(outcome) {}
  void release();

  std::intptr_t handle_ = -1;  // the open lock file while it is held
  Outcome outcome_ = Outcome::HeldElsewhere;
};

}  // namespace vemra::platform
