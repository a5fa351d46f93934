// Linux: setenv and unsetenv.
#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vemra::platform {

// Changes one variable of the process: an empty value leaves it set but empty, and only
// std::nullopt removes it.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // The final 1 replaces an existing value; with 0 setenv would keep the old one and still report
  // success.
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw std::runtime_error("cannot change " + name + ": " + std::strerror(errno));
}

}  // namespace vemra::platform
