// Helpers shared by the tests: temporary directories, child processes with
// their own environment, polling with a deadline, free loopback ports.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/probes/child_process.hpp"

namespace vemra::test {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// How many times `part` (not empty) stands in `text`, counted without overlaps.
std::size_t count_of(std::string_view text, std::string_view part);

// The permission bits of `path` (following links) as an octal number such as
// 0600; 0 when it does not exist.
unsigned mode_of(const std::filesystem::path& path);

// True when `path` is a regular file with an execute permission bit set.
bool is_executable(const std::filesystem::path& path);

// Polls `pred` until it holds or `timeout` passes; returns its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds{10});

// The path of the program `name` on PATH, if it is installed.
std::optional<std::string> find_tool(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// This process's id (a death test's child has another one).
long current_process_id();

// Sets (or with std::nullopt removes) an environment variable of this
// process, UTF-8 in both directions; on Windows both for the system's
// GetEnvironmentVariable and the C runtime's getenv.
void set_env(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> get_env(const std::string& name);

// Sets variables for the life of the object and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      saved_[name] = get_env(name);
      set_env(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set_env(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// True when only the current user can reach the file or directory
// (platform::only_current_user_may_access).
bool owner_only(const std::filesystem::path& path);

// The connector's own files and directories: on POSIX exactly 0600 and
// 0700; on Windows owner_only.
bool private_file(const std::filesystem::path& path);
bool private_dir(const std::filesystem::path& path);

// `argv` wrapped so that it runs in a network namespace of its own with only
// loopback up: a connector with default settings then can neither look up
// nor reach the real cloud host, and its agent's fixed port is its own.
// std::nullopt when this machine does not allow such namespaces.
std::optional<std::vector<std::string>> offline(const std::vector<std::string>& argv);

// A child process with its standard output and error captured in files.
// `env` entries replace or add variables; an entry with std::nullopt removes
// the variable. The child is killed if still running on destruction.
class Process {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  Process(const std::vector<std::string>& argv, const Env& env = {},
          const std::filesystem::path& workdir = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return child_->pid(); }
  // Standard output / error captured so far.
  std::string out() const;
  std::string err() const;
  // Asks the child to stop (interrupt, terminate) or ends it (kill).
  void request(probes::StopRequest request) const { child_->request(request); }
  // Waits for the exit; returns the exit status (128+signal when killed) or
  // std::nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds{10}) {
    return child_->wait(timeout);
  }
  bool running() { return child_->running(); }

 private:
  TempDir capture_;
  std::unique_ptr<probes::ChildProcess> child_;
};

// Makes `prefix` a new wine prefix for the wine environment `env`, which
// names `prefix` in WINEPREFIX: a copy of the pristine prefix that
// VEMRA_WINE_TEMPLATE names (scripts/wine-prefix makes it once per machine),
// else a prefix of its own from `wineboot -i`, which takes 10 to 20 seconds.
// Returns what went wrong, empty on success.
std::string make_wine_prefix(const std::filesystem::path& prefix, const Process::Env& env);

}  // namespace vemra::test
