// Windows: owner-only directories and files, created with a security
// descriptor whose protected DACL admits the current user alone, so that
// the ACEs of the folder above (often readable by every user of the
// machine) do not apply; and the check that a path admits no one else.
#include "platform/files.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <windows.h>
#include <aclapi.h>

#include <optional>

#include "platform/file_retry.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

Error os_error(DWORD code = ::GetLastError()) { return Error{win32::error_text(code)}; }

// The position of a read or write on a handle opened for plain (not
// overlapped) I/O: the call still waits, at that offset.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Writes all of `content` at the handle's position, or from `offset` on.
Status write_all(HANDLE h, std::string_view content, std::optional<std::uint64_t> offset = std::nullopt) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    OVERLAPPED at = at_offset(offset.value_or(0));
    if (!::WriteFile(h, content.data(), chunk, &written, offset ? &at : nullptr)) return os_error();
    if (written == 0) return Error{"nothing was written"};
    content.remove_prefix(written);
    if (offset) *offset += written;
  }
  return Unit{};
}

// Creates a new owner-only file, open for writing.
Result<win32::Handle> create_owner_only(const std::filesystem::path& path) {
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();
  win32::Handle h{::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, owner_only->attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!h.valid()) return os_error();
  return h;
}

// Whether the object open as `h` (with READ_CONTROL) belongs to the current
// user; nothing when that cannot be asked.
std::optional<bool> handle_owned_by_current_user(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  const auto user = win32::current_user_sid();
  std::optional<bool> out;
  if (user && owner != nullptr) out = ::EqualSid(owner, const_cast<BYTE*>(user->data())) != FALSE;
  ::LocalFree(sd);
  return out;
}

// Opens what stands at `path` itself, a link (reparse point) included rather
// than what it points to, for `access` and FILE_READ_ATTRIBUTES.
win32::Handle open_itself(const std::filesystem::path& path, DWORD access) {
  return win32::Handle{::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
}

// Whether what stands at `path` may be replaced: nothing, or a regular file
// of the current user. A link is refused, not followed.
Status replaceable(const std::filesystem::path& path) {
  win32::Handle h = open_itself(path, READ_CONTROL);
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? Status{Unit{}} : Status{os_error(err)};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return os_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error{"it is a link, which is not followed"};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error{"not a regular file"};
  if (handle_owned_by_current_user(h.get()) != true) return Error{"the file belongs to another user"};
  return Unit{};
}

// Runs a file call (true on success) until it succeeds or fails for good,
// waiting out a brief hold by another program; 0 or the last error.
template <typename Call>
DWORD with_retry(Call call) {
  return file_retry::run([&]() -> std::uint32_t { return call() ? 0 : ::GetLastError(); },
                         [](std::chrono::milliseconds wait) { ::Sleep(static_cast<DWORD>(wait.count())); });
}

DWORD move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return with_retry(
      [&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); });
}

DWORD delete_file(const std::filesystem::path& path) {
  const DWORD err = with_retry([&] { return ::DeleteFileW(path.c_str()); });
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : err;
}

}  // namespace

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const DWORD err = move_replacing(from, to); err != 0) return os_error(err);
  return Unit{};
}

Status remove_file(const std::filesystem::path& path) {
  if (const DWORD err = delete_file(path); err != 0) return os_error(err);
  return Unit{};
}

Result<bool> restrict_own_directory(const std::filesystem::path& path) {
  win32::Handle h = open_itself(path, READ_CONTROL | WRITE_DAC);
  if (!h.valid()) return os_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return os_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{"Not a directory"};
  if (handle_owned_by_current_user(h.get()) != true || only_current_user_may_access(path)) return false;
  // The access list a new data directory is made with; what is inside and
  // inherits from it follows.
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();
  if (auto applied = owner_only->apply(h.get()); !applied) return std::move(applied).error();
  return true;
}

Status make_private_directory(const std::filesystem::path& path) {
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();
  if (::CreateDirectoryW(path.c_str(), owner_only->attributes())) return Unit{};
  const DWORD err = ::GetLastError();
  // Something already there counts only when it is a directory (or a link to one).
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Unit{};
    return Error{"Not a directory"};
  }
  return os_error(err);
}

Status create_private_file(const std::filesystem::path& path) {
  auto h = create_owner_only(path);
  if (h) return Unit{};
  // Only "it exists" is fine; CREATE_NEW reports that as ERROR_FILE_EXISTS.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return Unit{};
  return std::move(h).error();
}

// The content goes to a new owner-only file beside the target, which then
// replaces it: the result has the new access list whatever the old file
// had, and a crash midway leaves the old content rather than a cut one.
Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  if (auto checked = replaceable(path); !checked) return checked;
  std::filesystem::path temporary = path;
  temporary += L".tmp-" + std::to_wstring(::GetCurrentProcessId());
  delete_file(temporary);  // a leftover of a crashed run
  auto h = create_owner_only(temporary);
  if (!h) return std::move(h).error();
  Status written = write_all(h->get(), content);
  if (written && !::FlushFileBuffers(h->get())) written = os_error();
  h->reset();
  // A scanner may open the new file the moment it is closed, or hold the
  // old one: the move waits that out.
  if (written) {
    if (const DWORD err = move_replacing(temporary, path); err != 0) written = os_error(err);
  }
  if (!written) delete_file(temporary);
  return written;
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  auto h = create_owner_only(path);
  if (!h) return std::move(h).error();
  return write_all(h->get(), content);
}

Status restrict_to_owner(const std::filesystem::path& path) {
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();
  win32::Handle h{::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!h.valid()) return os_error();
  return owner_only->apply(h.get());
}

// What OwnerOnly builds: a protected DACL whose one ACE allows the current
// user. Wine derives the DACL from the Unix mode, so there only the allowed
// users are checked: the current user, and SYSTEM besides.
bool only_current_user_may_access(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const auto user_sid = win32::current_user_sid();
  const std::vector<BYTE> user = user_sid ? *user_sid : std::vector<BYTE>{};
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
  const bool wine = win32::running_under_wine();

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = dacl != nullptr && !user.empty() && ::GetSecurityDescriptorControl(sd, &control, &revision) &&
            (wine || (dacl->AceCount == 1 && (control & SE_DACL_PROTECTED) != 0));
  bool user_allowed = false;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (::EqualSid(sid, const_cast<BYTE*>(user.data()))) {
      user_allowed = true;
    } else if (!(wine && ::EqualSid(sid, system))) {
      ok = false;
    }
  }
  ::FreeSid(system);
  ::LocalFree(sd);
  return ok && user_allowed;
}

std::optional<bool> owned_by_current_user(const std::filesystem::path& path) {
  win32::Handle h{::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (!h.valid()) return std::nullopt;
  return handle_owned_by_current_user(h.get());
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Others may go on writing, renaming or deleting it (a log, a file being
  // replaced) while it is read.
  win32::Handle h{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!h.valid()) return os_error();
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return os_error();
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Result<AppendFile> AppendFile::open_private(const std::filesystem::path& path) {
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file, whoever else appends. The sharing lets the user open, copy or
  // delete the log while the connector runs.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only->attributes(),
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  return AppendFile{reinterpret_cast<std::intptr_t>(h)};
}

void AppendFile::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool AppendFile::write_all(std::string_view data) {
  return static_cast<bool>(platform::write_all(reinterpret_cast<HANDLE>(handle_), data));
}

Result<HeldFile> HeldFile::open_private(const std::filesystem::path& path) {
  auto owner_only = win32::OwnerOnly::make();
  if (!owner_only) return std::move(owner_only).error();
  // Others may read and write it (the user looking at it, SQLite's way with
  // its files), but without FILE_SHARE_DELETE nobody removes, renames or
  // replaces it while it is held.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           owner_only->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error();
  HeldFile file{reinterpret_cast<std::intptr_t>(h)};
  if (::GetFileType(h) != FILE_TYPE_DISK) return Error{"not a regular file"};
  return file;
}

void HeldFile::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<std::string> HeldFile::read_start(std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at = at_offset(done);
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data.data() + done, static_cast<DWORD>(size - done), &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return os_error();
    }
    if (n == 0) break;
    done += n;
  }
  data.resize(done);
  return data;
}

Status HeldFile::write_at(std::uint64_t offset, std::string_view bytes) {
  return write_all(reinterpret_cast<HANDLE>(handle_), bytes, offset);
}

// The volume and file index name a file; a handle that asks for no access
// is not refused by the sharing of the handle held.
bool HeldFile::is_at(const std::filesystem::path& path) const {
  win32::Handle named{::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  BY_HANDLE_FILE_INFORMATION held{}, found{};
  if (!named.valid() || !::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &held) ||
      !::GetFileInformationByHandle(named.get(), &found)) {
    return false;
  }
  return held.dwVolumeSerialNumber == found.dwVolumeSerialNumber && held.nFileIndexHigh == found.nFileIndexHigh &&
         held.nFileIndexLow == found.nFileIndexLow;
}

}  // namespace vemra::platform
