// Start-up failures: the step's message, then the underlying error, on
// standard error; non-zero exit; nothing in the log.
#pragma once

#include <string_view>

namespace vemra {

[[noreturn]] void fatal(std::string_view step, std::string_view error);

}  // namespace vemra
