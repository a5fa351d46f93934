// Starting another program and controlling it while it runs: its output goes
// to files, it can be asked to stop or be ended at once, and its exit status
// can be awaited with a deadline. Used by the test and benchmark programs that
// drive the connector and its simulators as separate processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemra::probes {

// The exit status a process gets when it is ended by a stop request it does
// not handle: 128 plus the number of the matching POSIX signal, as shells
// report it (130 interrupt, 137 kill, 143 terminate) on every system.
enum class StopRequest {
  interrupt = 2,   // Ctrl-C
  kill = 9,        // ends the process at once; it cannot be handled
  terminate = 15,  // a polite request to stop
};

struct ChildOptions {
  // argv[0] is the program: its path, or a bare name that is looked up on
  // this process's PATH.
  std::vector<std::string> argv;
  // Replaces or adds variables of this process's environment; std::nullopt
  // removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // Files that standard output and error are written to (created or
  // truncated); empty means discarded. Standard input is always empty.
  std::filesystem::path out_file;
  std::filesystem::path err_file;
  std::filesystem::path workdir;  // empty: this process's working directory
};

// A running child. Destroying it ends the child (StopRequest::kill) if it is
// still running and waits for it.
class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The system's id of the process.
  int pid() const { return pid_; }
  // Sends the request; nothing happens when the child has already ended.
  void request(StopRequest request);
  // Waits for the child to end; its exit code, or 128 + the signal number
  // when a signal or stop request ended it; std::nullopt when `timeout`
  // passes first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running() { return !wait(std::chrono::milliseconds{0}).has_value(); }

 private:
  int pid_ = -1;
  void* handle_ = nullptr;  // the process handle where the system has one
  std::optional<int> status_;
};

// The id of the calling process.
int current_process_id();

// True when this process may start programs under another user account
// without that account's credentials (on Linux: it runs as root).
bool may_start_as_other_user();

}  // namespace vemra::probes
