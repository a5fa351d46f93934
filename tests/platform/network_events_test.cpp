// The network watcher: sleep seen as a clock gap, and (on Linux, in a network
// namespace of the test's own) the address and route changes that count.
#include "platform/network_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace vemra::platform {
namespace {

using namespace std::chrono_literals;

TEST(SleptBetween, OnlyAGapThatGrewBySecondsIsSleep) {
  struct Case {
    std::chrono::nanoseconds before, after;
    bool slept;
  };
  for (const Case& c : {Case{0s, 0s, false}, Case{5s, 5s + 40ms, false}, Case{5s, 7s, false},
                        Case{5s, 7s + 1ms, true}, Case{5s, 5s + 8h, true}, Case{5s, 4s, false}}) {
    EXPECT_EQ(slept_between(c.before, c.after), c.slept)
        << std::chrono::duration<double>(c.after - c.before).count() << " s";
  }
}

#ifndef _WIN32
// Collects the watcher's reasons.
class Reasons {
 public:
  NetworkEvents::Handler handler() {
    return [this](std::string reason) {
      std::lock_guard lock{mu_};
      seen_.push_back(std::move(reason));
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock{mu_};
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock{mu_};
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

void ip(const std::vector<std::string>& args) {
  const auto r = run_command(Command{"ip", args});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

// Run only inside the namespace that the next test makes, where changing
// addresses and routes disturbs nothing else.
TEST(NetworkEventsInNamespace, DISABLED_GlobalAddressesAndDefaultRoutesCount) {
  Reasons reasons;
  auto watcher = NetworkEvents::start(reasons.handler());
  ASSERT_TRUE(watcher) << watcher.error().message();
  ip({"addr", "add", "127.0.0.2/8", "dev", "lo"});  // host scope: no way out
  ip({"addr", "add", "192.0.2.1/24", "dev", "lo"});
  ASSERT_TRUE(reasons.wait_for(1, 10s));
  ip({"route", "add", "default", "dev", "lo"});
  ASSERT_TRUE(reasons.wait_for(2, 10s));
  EXPECT_EQ(reasons.seen(), (std::vector<std::string>{"a network address was added", "a default route was added"}));
}

TEST(NetworkEvents, AddressAndRouteChangesInANetworkNamespace) {
  const auto argv = test::offline({current_executable().string(),
                                   "--gtest_filter=NetworkEventsInNamespace.DISABLED_GlobalAddressesAndDefaultRoutesCount",
                                   "--gtest_also_run_disabled_tests"});
  if (!argv) GTEST_SKIP() << "this machine does not allow network namespaces";
  test::Process inner{*argv};
  const std::optional<int> status = inner.wait(60s);
  EXPECT_EQ(status, 0) << inner.out() << inner.err();
  EXPECT_NE(inner.out().find("[  PASSED  ] 1 test"), std::string::npos) << inner.out();
}
#endif

}  // namespace
}  // namespace vemra::platform
