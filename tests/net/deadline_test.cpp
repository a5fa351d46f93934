// The connection deadline on a real event loop with short times: when its
// action runs as due times move, and that it never runs once it is gone.
#include "net/deadline.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace vemra::net {
namespace {

using Clock = Deadline::Clock;
using std::chrono::milliseconds;

enum class Op { In, Never, Cancel };

// At `when` after the start, do `op` (In: due `arg` from then).
struct Step {
  int when;
  Op op;
  int arg = 0;
};

// The action runs no earlier than `after` and before `before` (ms from the
// start); the upper bounds are wide, only there to tell one due time from
// another.
struct Fire {
  int after;
  int before;
};

struct DeadlineCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<Fire> fires;
  bool expired_at_end;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class DeadlineMoves : public testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineMoves, RunsTheActionWhenTheCurrentDueTimePasses) {
  const auto& c = GetParam();
  boost::asio::io_context io;
  const auto start = Clock::now();
  std::vector<milliseconds> fired;
  std::optional<Deadline> deadline;
  deadline.emplace(io.get_executor(), [&] {
    fired.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    EXPECT_TRUE(deadline->expired());
  });
  std::vector<std::unique_ptr<boost::asio::steady_timer>> steps;
  int last = 0;
  for (const auto& step : c.steps) {
    auto run = [&deadline, step] {
      switch (step.op) {
        case Op::In:
          deadline->in(milliseconds{step.arg});
          EXPECT_FALSE(deadline->expired());
          break;
        case Op::Never:
          deadline->never();
          break;
        case Op::Cancel:
          deadline->cancel();
          EXPECT_FALSE(deadline->expired());
          break;
      }
    };
    last = std::max(last, step.when + std::max(step.arg, 0));
    if (step.when == 0) {
      run();
      continue;
    }
    auto& timer = steps.emplace_back(std::make_unique<boost::asio::steady_timer>(io, start + milliseconds{step.when}));
    timer->async_wait([run](boost::system::error_code ec) {
      if (!ec) run();
    });
  }
  io.run_for(milliseconds{last + 200});

  ASSERT_EQ(fired.size(), c.fires.size());
  for (std::size_t i = 0; i < fired.size(); ++i) {
    EXPECT_GE(fired[i].count(), c.fires[i].after) << "run " << i;
    EXPECT_LT(fired[i].count(), c.fires[i].before) << "run " << i;
  }
  EXPECT_EQ(deadline->expired(), c.expired_at_end);
}

const DeadlineCase k_moves[] = {
    {"OnceAtTheDueTime", {{0, Op::In, 40}}, {{40, 1000}}, true},
    {"ADueTimeInThePastRunsAtOnce", {{0, Op::In, -5}}, {{0, 1000}}, true},
    {"LaterDueTimeIsWaitedFor", {{0, Op::In, 30}, {10, Op::In, 90}}, {{100, 1000}}, true},
    {"EarlierDueTimeRunsEarlier", {{0, Op::In, 400}, {10, Op::In, 20}}, {{30, 400}}, true},
    {"EarlierThenLaterAgain", {{0, Op::In, 400}, {10, Op::In, 20}, {20, Op::In, 60}}, {{80, 400}}, true},
    {"CancelStopsIt", {{0, Op::In, 40}, {10, Op::Cancel}}, {}, false},
    {"NeverStopsIt", {{0, Op::In, 40}, {10, Op::Never}}, {}, false},
    {"NeverThenADueTimeAgain", {{0, Op::In, 40}, {10, Op::Never}, {20, Op::In, 20}}, {{40, 1000}}, true},
    {"SetAgainAfterItRanItRunsAgain", {{0, Op::In, 20}, {300, Op::In, 20}}, {{20, 300}, {320, 1300}}, true},
    {"SetAgainAfterItRanWithNoLimit", {{0, Op::In, 20}, {300, Op::Never}}, {{20, 300}}, false},
};

INSTANTIATE_TEST_SUITE_P(Deadline, DeadlineMoves, testing::ValuesIn(k_moves),
                         [](const auto& info) { return info.param.name; });

// An owner that closes things at its deadline, as a connection does.
struct Owner {
  explicit Owner(boost::asio::io_context& io, int& runs) : deadline(io.get_executor(), [&runs] { ++runs; }) {}
  Deadline deadline;
};

TEST(Deadline, GoneWithAWaitPendingItNeverRunsAndKeepsNothingAlive) {
  boost::asio::io_context io;
  int runs = 0;
  auto owner = std::make_shared<Owner>(io, runs);
  owner->deadline.in(milliseconds{20});
  const std::weak_ptr<Owner> weak = owner;
  owner.reset();
  EXPECT_TRUE(weak.expired());
  io.run_for(milliseconds{150});
  EXPECT_EQ(runs, 0);
}

TEST(Deadline, TheActionMayEndItsOwner) {
  boost::asio::io_context io;
  int runs = 0;
  std::unique_ptr<Deadline> deadline;
  deadline = std::make_unique<Deadline>(io.get_executor(), [&] {
    ++runs;
    deadline.reset();
  });
  deadline->in(milliseconds{10});
  io.run_for(milliseconds{150});
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(deadline, nullptr);
}

TEST(Deadline, TheActionMaySetTheNextDueTime) {
  boost::asio::io_context io;
  int runs = 0;
  std::optional<Deadline> deadline;
  deadline.emplace(io.get_executor(), [&] {
    if (++runs < 3) deadline->in(milliseconds{10});
  });
  deadline->in(milliseconds{10});
  io.run_for(milliseconds{300});
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vemra::net
