// Windows: the file opened with FILE_SHARE_READ alone. Until the handle is
// closed, any open for writing or deleting (which renaming needs too) fails
// with a sharing violation; opening it to read or to run it, which asks for
// read and execute access only, still works.
#include "platform/pinned_file.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

HANDLE native(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<PinnedFile> PinnedFile::open(const std::filesystem::path& path) {
  // Not inheritable: a program started meanwhile must not keep it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{win32::last_error_text()};
  return PinnedFile{reinterpret_cast<std::intptr_t>(h)};
}

Result<std::uint64_t> PinnedFile::size() const {
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(native(handle_), &n)) return Error{win32::last_error_text()};
  return static_cast<std::uint64_t>(n.QuadPart);
}

Result<std::size_t> PinnedFile::read(std::span<char> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(native(handle_), buffer.data(), want, &n, nullptr)) return Error{win32::last_error_text()};
  return static_cast<std::size_t>(n);
}

void PinnedFile::close() {
  if (handle_ != -1) ::CloseHandle(native(handle_));
  handle_ = -1;
}

}  // namespace vemra::platform
