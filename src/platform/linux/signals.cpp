// Linux: turning SIGINT/SIGTERM into a callback on a dedicated thread.
#include "platform/platform.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace vemra::platform {

// Blocks both signals in the calling thread, then waits for one on a detached thread that runs the
// callback once and ends. New threads inherit the mask, so call this before starting any that
// should not receive them.
void handle_termination_signals(std::function<void(int signal)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_signal = std::move(on_signal)] {
    pthread_setname_np(pthread_self(), "vemra-signals");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    on_signal(sig);
  }).detach();
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void use_utf8_console() {}

}  // namespace vemra::platform
