// open_external on Linux: xdg-open started directly with the target as one
// argument, with a clean signal mask, no inherited descriptors, and reaped.
#include "platform/shell.hpp"
#include "platform/environment.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/probes/process_probes.hpp"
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
                     // The mask is read by the shell's own builtins: while the
                     // shell starts a command (grep) it blocks every signal.
                     "  while read -r line; do case $line in SigBlk*) echo \"$line\";; esac; done < /proc/$$/status;\n"
                     "  ls /proc/$$/fd | tr '\\n' ' '; echo; } > \"" +
                         (bin_.path() / "report.tmp").string() + "\"\n" + "mv \"" +
                         (bin_.path() / "report.tmp").string() + "\" \"" + report_.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    set_environment_variable("PATH", (bin_.path().string() + ":" + saved_path_));
  }
  void TearDown() override { set_environment_variable("PATH", saved_path_); }

  std::string wait_report() {
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(report_); }));
    return test::read_file(report_);
  }

  test::TempDir bin_;
  std::filesystem::path report_;
  std::string saved_path_;
};

TEST_F(OpenExternal, TargetIsOneArgumentAndTheChildStartsClean) {
  // A descriptor without close-on-exec, as a library might leave one.
  std::optional<probes::InheritableHandle> leaky{std::in_place};
  const long long leaky_number = leaky->number();
  ASSERT_GE(leaky_number, 3);
  const std::string target = "/tmp/a b/$(touch pwned); echo 'x' \"y\" `id` | cat &";
  std::optional<probes::TerminationSignalsBlocked> blocked{std::in_place};  // as in all the connector's threads
  const Status opened = open_external(target);
  blocked.reset();
  leaky.reset();
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  const std::string report = wait_report();
  EXPECT_NE(report.find("argc=1\narg=" + target + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("SigBlk:\t0000000000000000\n"), std::string::npos) << report;
  EXPECT_EQ(report.find(" " + std::to_string(leaky_number) + " "), std::string::npos) << report;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
  // The exited handler is collected without the caller waiting for it.
  EXPECT_TRUE(test::wait_until([] { return probes::uncollected_children() == 0; }));
}

TEST_F(OpenExternal, MissingHandlerIsAnErrorWithItsReason) {
  set_environment_variable("PATH", bin_.path().string());
  std::filesystem::remove(bin_.path() / "xdg-open");
  const Status opened = open_external("https://vemra.ai");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("xdg-open"), std::string::npos);
  EXPECT_NE(opened.error().message().find("No such file"), std::string::npos) << opened.error().message();
}

}  // namespace
}  // namespace vemra::platform
