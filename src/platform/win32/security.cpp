// Windows: token user SIDs and the owner-only DACL.
#include "platform/win32/security.hpp"

#include <aclapi.h>
#include <wtsapi32.h>

#include <optional>

#include "platform/win32/handle.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform::win32 {
namespace {

// Borrows `process` without closing it; the token handle opened here is closed on every return
// path.
Result<std::vector<BYTE>> token_user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return Error{"OpenProcessToken: " + last_error_text()};
  const Handle token{raw};
  // The first call has no buffer and is expected to fail, so its result is ignored: a size still
  // at zero is what marks a real failure.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Error{"GetTokenInformation: " + last_error_text()};
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Error{"GetTokenInformation: " + last_error_text()};
  }
  // This SID lies inside `buffer`, which dies on return, hence the copy.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  std::vector<BYTE> copy(length);
  if (!::CopySid(length, copy.data(), sid)) return Error{"CopySid: " + last_error_text()};
  return copy;
}

}  // namespace

Result<std::vector<BYTE>> current_user_sid() { return token_user_sid(::GetCurrentProcess()); }

namespace {

// This process's user and session, against which others are judged.
struct Us {
  std::vector<BYTE> sid;
  DWORD session = 0;
};

std::optional<Us> us() {
  auto sid = current_user_sid();
  DWORD session = 0;
  if (!sid || !::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
  return Us{std::move(sid).value(), session};
}

ProcessOwner judge(const Us& ours, PSID sid, DWORD session) {
  // A process of another session on a shared machine is usually another
  // user's; when its user cannot be read, the session alone decides.
  if (sid != nullptr && !::EqualSid(const_cast<BYTE*>(ours.sid.data()), sid)) return ProcessOwner::other_user;
  if (session != ours.session) return ProcessOwner::other_session;
  return sid != nullptr ? ProcessOwner::ours : ProcessOwner::unknown;
}

ProcessOwner listed_owner(const Us& ours, DWORD pid) {
  // The system's list of processes gives each one's session and user
  // without opening it. Without administrator rights the list may leave out
  // the processes of other users' sessions: a process missing from it while
  // its socket is listed is in one of those (or has just ended, and its
  // socket with it).
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return ProcessOwner::unknown;
  std::optional<ProcessOwner> found;
  for (DWORD i = 0; i < count && !found; ++i) {
    if (list[i].ProcessId == pid) found = judge(ours, list[i].pUserSid, list[i].SessionId);
  }
  ::WTSFreeMemory(list);
  return found.value_or(ProcessOwner::other_session);
}

}  // namespace

ProcessOwner process_owner(DWORD pid) {
  // Process id 0 is no process: a table that names no owner says so.
  if (pid == 0) return ProcessOwner::unknown;
  const auto ours = us();
  if (!ours) return ProcessOwner::unknown;
  // The usual case, a process of this user that is not elevated, is read
  // from its own token; an elevated process's token cannot be opened from a
  // process without elevation, nor can another user's process.
  {
    const Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    DWORD session = 0;
    if (process.valid() && ::ProcessIdToSessionId(pid, &session)) {
      if (auto sid = token_user_sid(process.get())) return judge(*ours, sid->data(), session);
    }
  }
  return listed_owner(*ours, pid);
}

ProcessOwner process_owner_by_list(DWORD pid) {
  if (pid == 0) return ProcessOwner::unknown;
  const auto ours = us();
  return ours ? listed_owner(*ours, pid) : ProcessOwner::unknown;
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and Microsoft's does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<OwnerOnly> OwnerOnly::make() {
  auto sid = current_user_sid();
  if (!sid) return std::move(sid).error();
  OwnerOnly o;
  o.sid_ = std::move(sid).value();
  // ACCESS_ALLOWED_ACE already counts the SID's first DWORD as SidStart, so one DWORD is taken
  // off. A 28-byte SID gives 8 + 12 - 4 + 28 = 44 bytes.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(o.sid_.data());
  o.acl_.resize(acl_size);
  if (!::InitializeAcl(o.acl(), acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(o.acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                               o.sid_.data())) {
    return Error{"building the access list: " + last_error_text()};
  }
  return o;
}

SECURITY_ATTRIBUTES* OwnerOnly::attributes() {
  // Built here rather than in make() because the descriptor points into
  // this object's own ACL, which a move relocates.
  ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE);
  ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  // The final FALSE keeps handles created with these attributes from being inherited by child
  // processes.
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  return &attributes_;
}

Status OwnerOnly::apply(HANDLE handle) {
  // Without the PROTECTED flag, inheritable ACEs of the parent directory would be merged into the
  // new list.
  const DWORD rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl(), nullptr);
  // SetSecurityInfo returns its error code, so the text comes from `rc` and not from the last
  // error.
  if (rc != ERROR_SUCCESS) return Error{error_text(rc)};
  return Unit{};
}

}  // namespace vemra::platform::win32
