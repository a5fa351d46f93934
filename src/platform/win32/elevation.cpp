// Windows: the TokenElevation class of this process's token.
#include "platform/platform.hpp"

#include <windows.h>

#include "platform/win32/handle.hpp"

namespace vemra::platform {

// Reads the elevation flag from the process's own token; a failed open or query also gives false,
// so false can mean "could not tell".
bool running_elevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  // Wrapped only once the open succeeded, so the return above has no handle to close.
  const win32::Handle token{raw};
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

}  // namespace vemra::platform
