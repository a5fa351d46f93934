// The single-instance lock on its own: one holder at a time, released when
// the holder goes away, the file owner-only.
#include <gtest/gtest.h>

#include "core/utf8_path.hpp"
#include "platform/instance_lock.hpp"
#include "support/test_support.hpp"

namespace vemra::platform {
namespace {

using Outcome = InstanceLock::Outcome;

TEST(InstanceLock, OneHolderAtATimeUntilItGoesAway) {
  test::TempDir tmp;
  const auto path = tmp.path() / "connector.lock";
  {
    auto first = InstanceLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->outcome(), Outcome::Acquired);

    auto second = InstanceLock::try_acquire(path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->outcome(), Outcome::HeldElsewhere);

    // Moving the lock keeps it held: the moved-from object gives nothing up.
    InstanceLock moved = std::move(first).value();
    EXPECT_EQ(InstanceLock::try_acquire(path)->outcome(), Outcome::HeldElsewhere);
    (void)moved;
  }
  EXPECT_EQ(InstanceLock::try_acquire(path)->outcome(), Outcome::Acquired);

  EXPECT_TRUE(test::owner_only(path));
#ifndef _WIN32
  EXPECT_EQ(vemra::test::mode_of(path), 0600u);
#endif
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  test::TempDir tmp;
  const auto path = tmp.path() / "missing-dir" / "connector.lock";
  auto lock = InstanceLock::try_acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find(utf8_of(path)), std::string::npos) << lock.error().message();
}

}  // namespace
}  // namespace vemra::platform
