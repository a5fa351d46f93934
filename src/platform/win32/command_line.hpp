// Windows: a program and its arguments as one command line, quoted so that
// the C runtime's parser (CommandLineToArgvW's rules) gives each back as it
// was.
#pragma once

#include <string>
#include <vector>

namespace vemra::platform::win32 {

// argv[0] is the program; argv must not be empty.
std::wstring command_line(const std::vector<std::string>& argv);

}  // namespace vemra::platform::win32
