// Linux: running a tool with posix_spawnp and private file writes.
#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <pthread.h>

#include "platform/linux/fd.hpp"

// Starts child programs in two ways. One spawns a tool, gathers both of its output streams and its
// exit code, and blocks until it ends; the other spawns into a new session and leaves the reaping
// to a detached thread. Both pass on this process's environment and take a spawn failure from the
// returned code, not from errno.
extern char** environ;

namespace vemra::platform {
namespace {

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

Result<CommandOutput> run_command(const Command& command) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps all four pipe ends out of the child; the dup2 actions below make copies
  // without that flag, so just descriptors 1 and 2 survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error{os_error(errno)};
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Error{os_error(errno)};
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);

  std::vector<std::string> args_store;
  args_store.reserve(command.args.size() + 1);
  args_store.push_back(command.program);
  for (const auto& a : command.args) args_store.push_back(a);
  // Pointers are taken only once args_store is complete, because growing it afterwards could move
  // the strings and leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error{os_error(rc)};
  // The parent must drop its write ends before reading: while it holds one, read never reports end
  // of file and the loop below would not finish.
  out_w.reset();
  err_w.reset();

  // Both pipes are drained together so a tool that fills one cannot stall.
  CommandOutput result;
  std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up without data also sets revents, and the read then returns 0. A finished stream's
      // fd becomes -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{os_error(errno)};
  }
  // A tool killed by a signal has no exit status, so exit_code keeps its initial value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Status start_detached(const Command& command) {
  std::vector<std::string> args_store{command.program};
  args_store.insert(args_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so that a signal to this program's group does not
  // reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // No PATH search here, unlike posix_spawnp: a name without a slash is taken relative to the
  // current directory.
  const int rc = ::posix_spawn(&pid, command.program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{os_error(rc)};
  // Reaped when it ends, so it leaves no zombie behind while this program runs.
  std::thread{[pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }}.detach();
  return Unit{};
}

std::filesystem::path current_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

void set_thread_name(std::string_view name) {
  const std::string truncated{name.substr(0, 15)};
  ::pthread_setname_np(::pthread_self(), truncated.c_str());
}

}  // namespace vemra::platform
