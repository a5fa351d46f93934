// Windows: the conversions between the UTF-8 the connector works in and the
// UTF-16 of the Windows API, and the system's text for an error code.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace vemra::platform::win32 {

// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view wide);

// UTF-16 to UTF-8 with unpaired surrogates replaced by U+FFFD.
std::string narrow(std::wstring_view wide);

// The system's message for `code` (a GetLastError or Winsock value) in
// UTF-8, without the trailing line break; the number when there is none.
std::string error_text(DWORD code);

// error_text of GetLastError(), read at once.
std::string last_error_text();

}  // namespace vemra::platform::win32
