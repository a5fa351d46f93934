// Linked into the test programs some of whose cases take the agent's fixed
// port 127.0.0.1:9100. ctest's RESOURCE_LOCK agent_port keeps such cases
// apart within one ctest run; this keeps them apart from every other process
// on the machine that takes the same lock: the Windows executable's cases,
// run by a second ctest beside the suite, or another clone's suite. A case
// holds the lock from before its first test until its program ends.
#include <gtest/gtest.h>

#include <memory>

#include "support/probes/machine_lock.hpp"

namespace {

class AgentPortGuard : public testing::Environment {
 public:
  void SetUp() override { lock_ = std::make_unique<vemra::probes::MachineLock>("agent-port"); }
  void TearDown() override { lock_.reset(); }

 private:
  std::unique_ptr<vemra::probes::MachineLock> lock_;
};

// Environments run only when tests do, so listing the cases (as ctest does
// while building) never waits for the lock.
[[maybe_unused]] testing::Environment* const guard = testing::AddGlobalTestEnvironment(new AgentPortGuard);

}  // namespace
