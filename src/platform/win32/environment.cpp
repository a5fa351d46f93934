// Windows: _wputenv_s for the C runtime's copy of the environment and
// SetEnvironmentVariableW for the system's.
#include "platform/environment.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

std::wstring strict_widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  if (n <= 0) throw std::runtime_error("not valid UTF-8: " + text);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wname = strict_widen(name);
  const std::wstring wvalue = value ? strict_widen(*value) : std::wstring{};
  // The C runtime first: an empty value removes the variable from both
  // copies there, and the system's copy is then set on its own.
  if (::_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) throw std::runtime_error("cannot change " + name);
  if (!::SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr) && value) {
    throw std::runtime_error("cannot change " + name + ": " + win32::last_error_text());
  }
}

void set_environment_variable_utf16(const std::string& name, const std::u16string& value) {
  const std::wstring wname = strict_widen(name);
  const std::wstring wvalue{value.begin(), value.end()};
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) {
    throw std::runtime_error("cannot change " + name + ": " + win32::last_error_text());
  }
}

}  // namespace vemra::platform
