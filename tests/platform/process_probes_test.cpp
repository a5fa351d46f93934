// Private memory per mapping: anonymous pages land under "[anon]" (not under
// the file mapped before them), the files are named, and the entries add up
// to the process's private dirty total.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/probes/child_process.hpp"
#include "support/probes/heap.hpp"
#include "support/probes/process_probes.hpp"

namespace vemra {
namespace {

long kib_of(const std::vector<probes::MappingMemory>& mappings, const std::string& name) {
  for (const auto& m : mappings) {
    if (m.name == name) return m.kib;
  }
  return 0;
}

TEST(PrivateMemoryByMapping, NamesAnonymousPagesAndFilesAndAddsUpToTheTotal) {
  const int pid = probes::current_process_id();
  const auto before = probes::private_memory_by_mapping(pid);
  ASSERT_TRUE(before) << before.error().message();
  // 7 MiB written in an anonymous mapping of its own, which lies between
  // the mappings of files.
  probes::FreshPages pages{7 << 20};
  std::memset(pages.data(), 0x5a, pages.size());

  const auto mappings = probes::private_memory_by_mapping(pid);
  ASSERT_TRUE(mappings) << mappings.error().message();
  const auto total = probes::private_memory_kib(pid);
  ASSERT_TRUE(total) << total.error().message();

  long sum = 0;
  for (std::size_t i = 0; i < mappings->size(); ++i) {
    const auto& m = (*mappings)[i];
    EXPECT_GT(m.kib, 0) << m.name;
    if (i > 0) {
      EXPECT_LE(m.kib, (*mappings)[i - 1].kib) << "not largest first at " << m.name;
    }
    sum += m.kib;
  }
  EXPECT_GE(kib_of(*mappings, "[anon]") - kib_of(*before, "[anon]"), 7 * 1024);
  EXPECT_GT(kib_of(*mappings, platform::current_executable().string()), 0);
  // Both are read a moment apart; the test's own allocations may move them
  // by a few pages.
  EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(*total), 256.0);
}

TEST(PrivateMemoryByMapping, AProcessThatIsGoneGivesAnError) {
  EXPECT_FALSE(probes::private_memory_by_mapping(-1));
}

}  // namespace
}  // namespace vemra
