// Child processes: what a stop request leaves as exit status, the
// environment and folder a child starts with, its captured output, and that
// nothing of this process but standard input and output reaches it.
#include "support/probes/child_process.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/environment.hpp"
#include "support/probes/process_probes.hpp"
#include "support/test_support.hpp"

namespace vemra::probes {
namespace {

using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildOptions shell(const std::string& script) {
    ChildOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.out_file = tmp_.path() / "out";
    o.err_file = tmp_.path() / "err";
    return o;
  }
  std::string out() const { return test::read_file(tmp_.path() / "out"); }
  std::string err() const { return test::read_file(tmp_.path() / "err"); }

  test::TempDir tmp_;
};

// A child that does not handle the request ends with 128 + the signal's
// number, as a shell reports it; one that exits by itself keeps its code.
TEST_F(ChildProcessTest, ExitStatusOfEachEnding) {
  struct Case {
    const char* name;
    std::optional<StopRequest> request;
    int status;
  };
  const Case cases[] = {
      {"exits by itself", std::nullopt, 7},
      {"interrupt", StopRequest::interrupt, 130},
      {"kill", StopRequest::kill, 137},
      {"terminate", StopRequest::terminate, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // exec: the signal reaches sleep itself, not a shell waiting for it.
    ChildProcess child{shell(c.request ? "exec sleep 30" : "exit 7")};
    if (c.request) {
      EXPECT_TRUE(child.running());
      child.request(*c.request);
    }
    EXPECT_EQ(child.wait(10s), c.status);
    EXPECT_FALSE(child.running());
    // Asking again after the end changes nothing.
    child.request(StopRequest::kill);
    EXPECT_EQ(child.wait(0ms), c.status);
  }
}

TEST_F(ChildProcessTest, WaitGivesUpAtItsTimeout) {
  ChildProcess child{shell("exec sleep 30")};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait(200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(child.running());
}

TEST_F(ChildProcessTest, EnvironmentChangesFolderAndOutput) {
  test::TempDir work;
  platform::set_environment_variable("VEMRA_CHILD_KEPT", "k");
  platform::set_environment_variable("VEMRA_CHILD_REMOVED", "r");
  auto o = shell("echo \"added=$VEMRA_CHILD_ADDED kept=$VEMRA_CHILD_KEPT removed=${VEMRA_CHILD_REMOVED-gone}\"; pwd; "
                 "echo oops >&2");
  o.env = {{"VEMRA_CHILD_ADDED", "a b"}, {"VEMRA_CHILD_REMOVED", std::nullopt}};
  o.workdir = work.path();
  ChildProcess child{o};
  ASSERT_EQ(child.wait(10s), 0);
  platform::set_environment_variable("VEMRA_CHILD_KEPT", std::nullopt);
  platform::set_environment_variable("VEMRA_CHILD_REMOVED", std::nullopt);
  EXPECT_EQ(out(), "added=a b kept=k removed=gone\n" + work.path().string() + "\n");
  EXPECT_EQ(err(), "oops\n");
}

// A handle this process left inheritable (Asio opens its sockets so) would
// keep a port or file open as long as the child runs.
TEST_F(ChildProcessTest, OnlyStandardHandlesReachTheChild) {
  const InheritableHandle leaky;
  const std::string fd = "/proc/$$/fd/" + std::to_string(leaky.number());
  // Builtins only: the shell itself is the child, and it opens nothing.
  ChildProcess child{shell("if [ -e " + fd + " ]; then echo inherited; else echo clean; fi; [ -e /proc/$$/fd/2 ]")};
  ASSERT_EQ(child.wait(10s), 0) << "standard error is open";
  EXPECT_EQ(out(), "clean\n") << "handle " << leaky.number();
}

TEST_F(ChildProcessTest, ABareNameIsFoundOnPath) {
  ChildOptions o = shell("exit 4");
  o.argv[0] = "sh";
  ChildProcess child{o};
  EXPECT_EQ(child.wait(10s), 4);
}

TEST_F(ChildProcessTest, AMissingProgramIsAnErrorNamingIt) {
  ChildOptions o;
  o.argv = {(tmp_.path() / "no-such-program").string()};
  try {
    ChildProcess child{o};
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string{e.what()}.find("no-such-program"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vemra::probes
