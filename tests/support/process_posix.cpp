// Test helpers on POSIX systems: child processes, a network namespace of
// their own, the environment and file modes.
#include "support/test_support.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts children with posix_spawn, captures their output in files and collects their exit status;
// around that it edits this process's environment, checks permission bits and builds a command
// prefix that cuts a program off from the network. A child's environment is copied from `environ`
// when it is started, so set_env reaches later children but not running ones. The status, once
// collected by wait(), is kept in `status_`, and from then on neither wait() nor the destructor
// touches the pid, which the system may have given to another process. offline() relies on Process
// itself for a trial run.
extern char** environ;

namespace vemra::test {

long current_process_id() { return static_cast<long>(::getpid()); }

// No value removes the variable, while an empty string leaves it set but empty.
void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Returns a copy, because a later setenv or unsetenv may invalidate the pointer from getenv.
  return std::string{v};
}

namespace {

std::optional<mode_t> mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

}  // namespace

bool owner_only(const std::filesystem::path& path) {
  const auto mode = mode_of(path);
  // True when group and others have no rights at all: 0600 and 0400 pass, 0640 leaves 040 and does
  // not. A path that cannot be examined gives false.
  return mode && (*mode & 077) == 0;
}

// These two want the exact mode, so 0400 does not pass here. An empty optional equals no mode, so
// a missing path gives false.
bool private_file(const std::filesystem::path& path) { return mode_of(path) == mode_t{0600}; }
bool private_dir(const std::filesystem::path& path) { return mode_of(path) == mode_t{0700}; }

Process::Process(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& workdir) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv{*e};
    // Splits at the first '=', as a value may contain more of them: "A=b=c" is A with the value
    // "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of `env_strings`, so that vector must be complete before
  // this loop and outlive the spawn; the same holds for `args` below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out_path = (capture_.path() / "stdout").string();
  const std::string err_path = (capture_.path() / "stderr").string();
  // Files instead of pipes, so a child with much output does not stall until someone reads it.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so the capture files are opened before the
  // directory changes. A relative program path is looked up after it, from `workdir`.
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked, even
  // when the test process blocked signals for its own threads.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn would ignore the mask and the signal set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The error comes back as the return value. Both objects are destroyed before the check so that
  // the throw does not leak them.
  const int rc = posix_spawn(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv.at(0) + " failed");
}

namespace {

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::filesystem::path p = std::filesystem::path{dir} / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> offline_prefix() {
  const auto unshare = find_program("unshare");
  const auto ip = find_program("ip");
  if (!unshare || !ip) return std::nullopt;
  // unshare replaces itself with the shell, which replaces itself with the
  // program: the child's pid is the program's, so signals reach it.
  std::vector<std::string> prefix{*unshare, "--map-root-user", "--net", "/bin/sh", "-c",
                                  *ip + " link set lo up && exec \"$0\" \"$@\""};
  std::vector<std::string> probe = prefix;
  probe.push_back("/bin/true");
  // Finding the tools is not enough, as the system may refuse to create the namespaces; only a run
  // shows whether it works.
  Process p{probe};
  // A timeout gives an empty optional, which also differs from 0, so a trial that hangs counts as
  // unavailable and is killed when `p` goes.
  if (p.wait(std::chrono::seconds{10}) != 0) return std::nullopt;
  return prefix;
}

}  // namespace

std::optional<std::vector<std::string>> offline(const std::vector<std::string>& argv) {
  // The trial runs on the first call only, and its outcome, failure included, holds for the rest
  // of the process.
  static const std::optional<std::vector<std::string>> prefix = offline_prefix();
  if (!prefix) return std::nullopt;
  std::vector<std::string> out = *prefix;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Process::~Process() {
  // Waiting after the kill collects the child, so none stays behind as a zombie. The pid test
  // matters because kill with 0 or a negative number addresses whole process groups.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Process::out() const { return read_file(capture_.path() / "stdout"); }
std::string Process::err() const { return read_file(capture_.path() / "stderr"); }
void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives
      // 137, while a plain exit with 3 gives 3.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so even a timeout of zero looks once. The pause below can overrun the
    // deadline by about 10 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
}

// Not a pure query: if the child has ended, this collects it and stores its status for later
// wait() calls.
bool Process::running() { return !wait(std::chrono::milliseconds{0}).has_value(); }

}  // namespace vemra::test
