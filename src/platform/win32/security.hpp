// Windows: the security descriptor that lets only the current user in, and
// the current user's SID, for owner-only files and for telling users apart.
#pragma once

#include <windows.h>

#include <vector>

#include "core/result.hpp"

namespace vemra::platform::win32 {

// A copy of the SID of the user the process runs as (its token's user).
Result<std::vector<BYTE>> current_user_sid();

// Whose process `pid` is, against the user and session this process runs
// in. An elevated process of this user counts as ours: its token cannot be
// opened from a process without elevation, so its user comes from the
// system's list of processes instead.
enum class ProcessOwner { ours, other_user, other_session, unknown };
ProcessOwner process_owner(DWORD pid);
// The same answer from the system's list of processes alone, which
// process_owner falls back on when the process's token cannot be opened.
ProcessOwner process_owner_by_list(DWORD pid);

// True when this Windows is wine, which derives access lists from Unix modes
// rather than storing them: a file it made owner-only may also list SYSTEM.
bool running_under_wine();

// A protected DACL with a single ACE granting the current user full control
// (inherited by what is created inside a directory), so neither the parent's
// ACEs nor anyone else's apply.
class OwnerOnly {
 public:
  static Result<OwnerOnly> make();

  OwnerOnly(OwnerOnly&&) = default;
  OwnerOnly& operator=(OwnerOnly&&) = default;

  // For CreateFileW / CreateDirectoryW. Valid while this object lives and
  // is not moved.
  SECURITY_ATTRIBUTES* attributes();
  ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

  // Replaces the DACL of an open handle (opened with WRITE_DAC).
  Status apply(HANDLE handle);

 private:
  OwnerOnly() = default;

  std::vector<BYTE> sid_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vemra::platform::win32
