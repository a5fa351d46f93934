// Linux: the attributes under which a spawned child starts with a clean
// signal state.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace vemra::platform {

// This process blocks SIGINT and SIGTERM in every thread to take them on a
// dedicated one; a child gets an empty mask and default dispositions so that
// it can be stopped normally. `extra_flags` adds e.g. POSIX_SPAWN_SETSID.
class CleanSpawnAttributes {
 public:
  explicit CleanSpawnAttributes(short extra_flags = 0) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~CleanSpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
  CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace vemra::platform
