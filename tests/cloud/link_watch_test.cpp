// When a silent cloud connection is pinged and when it is taken for dead.
#include "cloud/link_watch.hpp"

#include <gtest/gtest.h>

namespace vemra::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = LinkWatch::Clock;

const Clock::time_point t0{};

struct SilenceCase {
  const char* name;
  std::uint64_t period_secs;
  std::chrono::seconds ping_at;  // after the last thing heard
  std::chrono::seconds dead_at;  // after the last thing heard, the ping sent on time
};

class Silence : public testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, PingAfterAPeriodDeadAfterTheAnswerTime) {
  const SilenceCase& c = GetParam();
  LinkWatch w{c.period_secs, t0};
  const auto ping_wait = std::get<LinkWatch::WaitUntil>(w.next(t0));
  EXPECT_EQ(ping_wait.when, t0 + c.ping_at);
  EXPECT_TRUE(std::holds_alternative<LinkWatch::WaitUntil>(w.next(t0 + c.ping_at - 1ms)));
  ASSERT_TRUE(std::holds_alternative<LinkWatch::SendPing>(w.next(t0 + c.ping_at)));

  w.pinged(t0 + c.ping_at);
  EXPECT_EQ(std::get<LinkWatch::WaitUntil>(w.next(t0 + c.ping_at)).when, t0 + c.dead_at);
  EXPECT_TRUE(std::holds_alternative<LinkWatch::WaitUntil>(w.next(t0 + c.dead_at - 1ms)));
  const auto dead = std::get<LinkWatch::Dead>(w.next(t0 + c.dead_at));
  EXPECT_EQ(dead.silent, c.dead_at);
  // The socket's limit on unacknowledged data uses the same span.
  EXPECT_EQ(LinkWatch::longest_silence(c.period_secs), c.dead_at);
  // Never later than two periods and 15 s after the peer fell silent.
  EXPECT_LE(c.dead_at, 2 * w.period() + 15s);
}

INSTANTIATE_TEST_SUITE_P(Cases, Silence,
                         testing::Values(SilenceCase{"default_period", 30, 30s, 60s},
                                         SilenceCase{"short_period_gets_15_s_to_answer", 5, 5s, 20s},
                                         SilenceCase{"one_second", 1, 1s, 16s},
                                         SilenceCase{"long_period", 300, 300s, 600s},
                                         SilenceCase{"heartbeats_off_use_the_default", 0, 30s, 60s}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(LinkWatch, AnythingHeardStartsTheSilenceAgain) {
  LinkWatch w{5, t0};
  w.pinged(t0 + 5s);
  w.heard(t0 + 7s);  // the pong, or anything else
  EXPECT_EQ(std::get<LinkWatch::WaitUntil>(w.next(t0 + 7s)).when, t0 + 12s);
  EXPECT_TRUE(std::holds_alternative<LinkWatch::SendPing>(w.next(t0 + 12s)));
}

TEST(LinkWatch, ASecondPingDoesNotPutTheVerdictOff) {
  LinkWatch w{5, t0};
  w.pinged(t0 + 5s);
  w.pinged(t0 + 18s);
  EXPECT_TRUE(std::holds_alternative<LinkWatch::Dead>(w.next(t0 + 20s)));
}

TEST(LinkWatch, ResumingAfterACommandForgetsTheSilenceBeforeIt) {
  // A command held the connection for ten minutes: nothing was read, so
  // nothing could be heard, and that says nothing about the peer.
  LinkWatch w{5, t0};
  w.pinged(t0 + 5s);
  w.resume(t0 + 600s);
  EXPECT_EQ(std::get<LinkWatch::WaitUntil>(w.next(t0 + 600s)).when, t0 + 605s);
}

TEST(LinkWatch, HugePeriodsDoNotOverflow) {
  LinkWatch w{~std::uint64_t{0}, t0};
  const auto wait = std::get<LinkWatch::WaitUntil>(w.next(t0));
  EXPECT_GT(wait.when, t0 + 24h * 365 * 30);
}

}  // namespace
}  // namespace vemra::cloud
