// Windows: an exclusive byte-range lock (LockFileEx) on an owner-only file.
// The handle is not inheritable, so programs the connector starts (a
// browser, certutil) never hold the lock after the connector has gone, and
// the system releases it when the process ends, however it ends.
#include "platform/instance_lock.hpp"

#include "core/utf8_path.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

std::string named(const std::filesystem::path& path, const std::string& text) { return utf8_of(path) + ": " + text; }

}  // namespace

Result<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& path) {
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return Error{named(path, owner_only.error().message())};
  win32::Handle h{::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                owner_only->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!h.valid()) return Error{named(path, win32::last_error_text())};
  OVERLAPPED whole{};
  if (::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    return InstanceLock{reinterpret_cast<std::intptr_t>(h.release()), Outcome::Acquired};
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) return InstanceLock{-1, Outcome::HeldElsewhere};
  return Error{named(path, win32::error_text(err))};
}

// Closing the handle drops the lock.
void InstanceLock::release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace vemra::platform
