// The fatal start-up error convention.
#include "log/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace vemra {

void fatal(std::string_view step, std::string_view error, int status) {
  const std::string line = fmt::format("{}: {}\n", step, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vemra
