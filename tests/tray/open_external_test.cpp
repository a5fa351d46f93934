// open_external on Linux: xdg-open started directly with the target as one
// argument, with a clean signal mask, no inherited descriptors, and reaped.
#include "platform/shell.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vemra::platform {
namespace {

// Puts a fake xdg-open first on PATH that reports what it was given.
class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    report_ = bin_.path() / "report";
    const std::filesystem::path script = bin_.path() / "xdg-open";
    test::write_file(script,
                     "#!/bin/sh\n"
                     "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
                     "  grep '^SigBlk' /proc/$$/status; ls /proc/$$/fd | tr '\\n' ' '; echo; } > \"" +
                         (bin_.path() / "report.tmp").string() + "\"\n" + "mv \"" +
                         (bin_.path() / "report.tmp").string() + "\" \"" + report_.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  std::string wait_report() {
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(report_); }));
    return test::read_file(report_);
  }

  test::TempDir bin_;
  std::filesystem::path report_;
  std::string saved_path_;
};

// Children of this process that have exited but were not collected.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in{entry.path() / "stat"};
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest{line.substr(close + 2)};
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST_F(OpenExternal, TargetIsOneArgumentAndTheChildStartsClean) {
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The connector blocks SIGINT and SIGTERM in all its threads.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const std::string target = "/tmp/a b/$(touch pwned); echo 'x' \"y\" `id` | cat &";
  const Status opened = open_external(target);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  const std::string report = wait_report();
  EXPECT_NE(report.find("argc=1\narg=" + target + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("SigBlk:\t0000000000000000\n"), std::string::npos) << report;
  EXPECT_EQ(report.find(" " + std::to_string(leaky) + " "), std::string::npos) << report;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
  // The exited handler is collected without the caller waiting for it.
  EXPECT_TRUE(test::wait_until([] { return zombie_children() == 0; }));
}

TEST_F(OpenExternal, MissingHandlerIsAnErrorWithItsReason) {
  setenv("PATH", bin_.path().c_str(), 1);
  std::filesystem::remove(bin_.path() / "xdg-open");
  const Status opened = open_external("https://vemra.ai");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("xdg-open"), std::string::npos);
  EXPECT_NE(opened.error().message().find("No such file"), std::string::npos) << opened.error().message();
}

}  // namespace
}  // namespace vemra::platform
