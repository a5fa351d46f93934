// What a program reads of the system it runs on, for what it tells its user:
// its command line as UTF-8, which system it is, and the local time's offset
// from UTC.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vemra::platform {

// The program's arguments after its own name, as UTF-8. Windows fills
// `argv` in the ANSI code page, which cannot hold every user's name (a
// profile folder "José" on a Russian system, any Devanagari name): there
// the arguments are read from the process's UTF-16 command line instead,
// and `argv` is used only when that cannot be parsed. Elsewhere `argv` is
// already UTF-8 and is taken as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The systems whose users get instructions of their own.
enum class System { Linux, Windows };
System this_system();

// How far local time is ahead of UTC at `when` (negative west of
// Greenwich), by the system's time zone rules and their daylight saving.
std::chrono::minutes utc_offset(std::chrono::system_clock::time_point when);

}  // namespace vemra::platform
