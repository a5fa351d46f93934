// Linux: opening a folder, file or URL with xdg-open, started directly (never
// through a shell) so the target is one argument whatever it contains.
#include "platform/shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>
#include <sys/wait.h>
#include <thread>

#include "platform/linux/spawn_attributes.hpp"

extern char** environ;

namespace vemra::platform {

Status open_external(const std::string& target) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The handler (and the browser it may start) must not inherit the log file,
  // the database or sockets that were opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The handler starts with a clean signal state, in a session of its own.
  const CleanSpawnAttributes attr{POSIX_SPAWN_SETSID};

  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error{std::string{"cannot start xdg-open: "} + std::strerror(rc)};

  // Not waited for by the caller; a detached thread collects the exit status
  // so no zombie stays behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the exited handler stays a zombie until we exit; the
    // handler itself was started, which is what the caller asked for.
  }
  return Unit{};
}

}  // namespace vemra::platform
