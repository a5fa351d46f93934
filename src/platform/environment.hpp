// Changing this process's environment, e.g. for a test that points a library
// at other files for a while. Not safe while other threads read the
// environment.
#pragma once

#include <optional>
#include <string>

namespace vemra::platform {

// Sets variable `name` to `value`, or removes it when `value` is std::nullopt.
// Windows has no variables set to nothing, so there an empty value removes it
// too. Throws std::runtime_error when the system refuses.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace vemra::platform
