// Windows: the arguments from GetCommandLineW, split by CommandLineToArgvW
// (the C runtime's rules for what follows the program's name); the offset
// from SystemTimeToTzSpecificLocalTime with the current time zone.
#include "platform/program_info.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/utf.hpp"

namespace vemra::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return argc <= 1 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> out;
  // An unpaired surrogate cannot be written in UTF-8; it becomes U+FFFD, so
  // a file name holding one is not found rather than taken for another.
  for (int i = 1; i < count; ++i) out.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

System this_system() { return System::Windows; }

std::chrono::minutes utc_offset(std::chrono::system_clock::time_point when) {
  // FILETIME counts 100 ns from 1601-01-01, 11644473600 s before 1970.
  constexpr long long k_epoch_difference = 11644473600LL;
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  ULARGE_INTEGER ticks{};
  ticks.QuadPart = static_cast<ULONGLONG>(seconds + k_epoch_difference) * 10000000ULL;
  const FILETIME utc_file{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc{}, local{};
  FILETIME local_file{};
  if (!::FileTimeToSystemTime(&utc_file, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &local_file)) {
    return std::chrono::minutes{0};
  }
  ULARGE_INTEGER local_ticks{};
  local_ticks.LowPart = local_file.dwLowDateTime;
  local_ticks.HighPart = local_file.dwHighDateTime;
  const long long diff = static_cast<long long>(local_ticks.QuadPart) - static_cast<long long>(ticks.QuadPart);
  return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds{diff / 10000000LL});
}

}  // namespace vemra::platform
