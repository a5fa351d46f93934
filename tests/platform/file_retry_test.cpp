// The waits a replace, rename or delete takes while another program holds
// the file: which errors are waited out, how long, and what is returned.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/file_retry.hpp"

namespace vemra::platform::file_retry {
namespace {

using std::chrono::milliseconds;

struct Case {
  const char* name;
  std::vector<std::uint32_t> answers;  // one per try; the last repeats
  std::uint32_t result;
  std::size_t waits;
};

class FileRetry : public ::testing::TestWithParam<Case> {};

TEST_P(FileRetry, TriesAgainOnlyAfterABriefHold) {
  const Case& c = GetParam();
  std::size_t tries = 0;
  std::vector<milliseconds> waited;
  const std::uint32_t got = run(
      [&] {
        const std::uint32_t answer = c.answers[std::min(tries, c.answers.size() - 1)];
        ++tries;
        return answer;
      },
      [&](milliseconds wait) { waited.push_back(wait); });
  EXPECT_EQ(got, c.result);
  EXPECT_EQ(waited.size(), c.waits);
  EXPECT_EQ(tries, c.waits + 1);
  // The waits grow from the first on, in the order given.
  for (std::size_t i = 0; i < waited.size(); ++i) EXPECT_EQ(waited[i], WAITS[i]);
}

const Case k_cases[] = {
    {"SucceedsAtOnce", {0}, 0, 0},
    {"ASharingViolationTwiceThenSuccess", {32, 32, 0}, 0, 2},
    {"AccessDeniedThenLockViolationThenSuccess", {5, 33, 0}, 0, 2},
    {"AHoldThatNeverEndsGivesItsErrorAfterTheLastTry", {32}, 32, WAITS.size()},
    {"FileNotFoundIsNotWaitedFor", {2}, 2, 0},
    {"AnotherErrorAfterAHoldEndsTheTries", {32, 3}, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Answers, FileRetry, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(FileRetryWaits, StartShortAndStayBoundedInAll) {
  EXPECT_EQ(WAITS.front(), milliseconds{50});
  EXPECT_EQ(WAITS.back(), milliseconds{1000});
  const milliseconds total = std::accumulate(WAITS.begin(), WAITS.end(), milliseconds{0});
  EXPECT_LE(total, milliseconds{3000});
}

}  // namespace
}  // namespace vemra::platform::file_retry
