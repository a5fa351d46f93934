// Windows: UTF-8 <-> UTF-16 with MultiByteToWideChar / WideCharToMultiByte.
#include "platform/win32/utf.hpp"

namespace vemra::platform::win32 {

std::wstring widen(std::string_view utf8) {
  // The API treats a zero input length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // With no output buffer this call only measures; the explicit input length means no terminator
  // is counted: "é" is 2 bytes in, 1 unit out.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {

std::optional<std::string> to_utf8(std::wstring_view wide, DWORD flags) {
  // An empty string, not nullopt, so narrow_strict's callers can tell empty input from ill-formed
  // input.
  if (wide.empty()) return std::string{};
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  // Under WC_ERR_INVALID_CHARS an unpaired surrogate already makes the measuring call return 0.
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> narrow_strict(std::wstring_view wide) { return to_utf8(wide, WC_ERR_INVALID_CHARS); }

std::string narrow(std::wstring_view wide) { return to_utf8(wide, 0).value_or(std::string{}); }

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the system store its own allocation's address in `buffer`, hence the
  // cast and the LocalFree below.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view{buffer, n});
  if (buffer != nullptr) ::LocalFree(buffer);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace vemra::platform::win32
