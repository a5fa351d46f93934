// Running a system tool to completion with captured output, naming threads,
// and where this program's own executable lies.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vemra::platform {

struct Command {
  std::string program;  // looked up on PATH when it holds no slash
  std::vector<std::string> args;
};

struct CommandOutput {
  std::optional<int> exit_code;  // empty when the tool was killed by a signal
  std::string out;
  std::string err;
};

// Runs `command` directly (no shell) with an empty standard input, captures
// standard output and standard error, and waits for it to exit. Fails only
// when the tool cannot be started.
Result<CommandOutput> run_command(const Command& command);

// Starts `command` (a full path) and returns without waiting for it: it
// inherits no handles of this process and outlives it. On Windows it gets no
// console window. Fails only when the program cannot be started.
Status start_detached(const Command& command);

// The seam through which callers run tools, so tests can stand in for them.
using CommandRunner = std::function<Result<CommandOutput>(const Command&)>;

// The path of this program's executable file.
std::filesystem::path current_executable();

// Names the calling thread as debuggers and `ps -L` show it (at most 15 bytes).
void set_thread_name(std::string_view name);

}  // namespace vemra::platform
