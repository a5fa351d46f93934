// Windows: the handle list attribute and the start-up block around it.
#include "platform/win32/spawn_attributes.hpp"

#include "platform/win32/utf.hpp"

namespace vemra::platform::win32 {

// `list_` is null unless initialisation succeeded; `storage_`, which holds the list, is destroyed
// only after this body.
StandardHandlesOnly::~StandardHandlesOnly() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

Status StandardHandlesOnly::build(HANDLE in, HANDLE out, HANDLE err) {
  inherited_[0] = in;
  inherited_[1] = out;
  inherited_[2] = err;
  // The sizing call fails by design and only fills in `size`.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return Error{last_error_text()};
  // Set before the update, so that the destructor also deletes the list when the update fails.
  list_ = list;
  if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_, sizeof inherited_,
                                   nullptr, nullptr)) {
    return Error{last_error_text()};
  }
  // `cb` covers the whole STARTUPINFOEXW, as EXTENDED_STARTUPINFO_PRESENT requires, not only the
  // inner StartupInfo.
  startup_.StartupInfo.cb = sizeof startup_;
  startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup_.StartupInfo.hStdInput = in;
  startup_.StartupInfo.hStdOutput = out;
  startup_.StartupInfo.hStdError = err;
  startup_.lpAttributeList = list_;
  return Unit{};
}

}  // namespace vemra::platform::win32
