// Changing this process's environment, e.g. for a test that points a library
// at other files for a while. Not safe while other threads read the
// environment.
#pragma once

#include <optional>
#include <string>

namespace vemra::platform {

// Sets variable `name` to `value`, or removes it when `value` is std::nullopt.
// On Windows both copies change: the C runtime's (what getenv reads, as
// OpenSSL does) and the system's (what environment_variable reads and child
// processes inherit). The C runtime has no variables set to nothing, so an
// empty value removes the variable there and leaves it empty in the system's
// copy. Throws std::runtime_error when the system refuses.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

#ifdef _WIN32
// Sets variable `name` in the system's copy to UTF-16 code units as they
// stand, well-formed or not: Windows stores whatever a program puts there,
// lone surrogates included, and readers must cope.
void set_environment_variable_utf16(const std::string& name, const std::u16string& value);
#endif

}  // namespace vemra::platform
