// Windows: _wputenv_s, which changes the C runtime's copy (what getenv
// reads) and the process environment that child processes inherit.
#include "platform/environment.hpp"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace vemra::platform {
namespace {

std::wstring widen(const std::string& text) {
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
  // An empty value removes the variable: Windows has no variables set to
  // nothing.
  const std::wstring wname = widen(name);
  const std::wstring wvalue = value ? widen(*value) : std::wstring{};
  if (::_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) throw std::runtime_error("cannot change " + name);
}

}  // namespace vemra::platform
