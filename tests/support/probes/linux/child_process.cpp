// Linux: child processes with posix_spawnp, stopped with signals, reaped with
// waitpid.
#include "support/probes/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/spawn_attributes.hpp"

#include <cstring>
#include <stdexcept>
#include <thread>

// Starts a program with posix_spawnp and follows it by its pid until it is reaped. The constructor
// prepares environment, arguments and file actions, request sends signals, wait polls for the end,
// and the destructor kills and reaps a child not yet waited for. They share status_: once wait has
// set it, none of them signals or waits on the pid again.
extern char** environ;

namespace vemra::probes {

static_assert(static_cast<int>(StopRequest::interrupt) == SIGINT);
static_assert(static_cast<int>(StopRequest::kill) == SIGKILL);
static_assert(static_cast<int>(StopRequest::terminate) == SIGTERM);

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("no program to start");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv{*e};
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after env_strings is complete, since a growing vector moves its
  // strings and would leave them dangling. Both vectors must outlive the spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  const std::string out_path = options.out_file.empty() ? "/dev/null" : options.out_file.string();
  const std::string err_path = options.err_file.empty() ? "/dev/null" : options.err_file.string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so relative output paths are opened from this
  // process's directory, before the change to workdir.
  if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workdir.c_str());
  // Nothing else of this process reaches the child: sockets and files opened
  // without close-on-exec (as Asio opens its sockets) would otherwise keep a
  // port or a connection alive as long as the child runs.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const platform::CleanSpawnAttributes attr;
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int rc = ::posix_spawnp(&pid, argp[0], &fa, attr.get(), argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // An empty status_ means the child has not been reaped; without the waitpid it would remain as a
  // zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::request(StopRequest request) {
  // Once reaped, the pid may belong to another process.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, static_cast<int>(request));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG returns 0 while the child runs. The check comes before the deadline test, so a zero
    // timeout, as running() uses, still looks once.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 is returned as 3, while an end by SIGTERM gives 128 + 15 = 143. The stored
      // result answers later calls, because a child can be reaped only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
}

int current_process_id() { return static_cast<int>(::getpid()); }

bool may_start_as_other_user() { return ::geteuid() == 0; }

}  // namespace vemra::probes
