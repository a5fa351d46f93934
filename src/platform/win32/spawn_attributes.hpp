// Windows: the start-up block under which a child gets its three standard
// handles and no other handle of this process.
#pragma once

#include <windows.h>

#include <vector>

#include "core/result.hpp"

namespace vemra::platform::win32 {

// CreateProcessW with inheritance on hands the child every inheritable handle
// this process holds (sockets are inheritable by default); the handle list
// attribute narrows that to the three standard handles. Stays where it was
// built: the attribute list points into it.
class StandardHandlesOnly {
 public:
  StandardHandlesOnly() = default;
  ~StandardHandlesOnly();
  StandardHandlesOnly(const StandardHandlesOnly&) = delete;
  StandardHandlesOnly& operator=(const StandardHandlesOnly&) = delete;

  // Called once. `in`, `out` and `err` must be inheritable and stay open
  // until CreateProcessW has returned.
  Status build(HANDLE in, HANDLE out, HANDLE err);

  // For CreateProcessW, with EXTENDED_STARTUPINFO_PRESENT among its flags and
  // inheritance on.
  STARTUPINFOW* startup() { return &startup_.StartupInfo; }

 private:
  HANDLE inherited_[3] = {};
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;  // set once initialised
  STARTUPINFOEXW startup_{};
};

}  // namespace vemra::platform::win32
