// The change-only log of whether Tally answers: sequences of discovery
// outcomes and the lines they leave.
#include "tally/reachability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemra::tally {
namespace {

using Outcome = Result<std::vector<CompanyInfo>, TallyError>;

// 'N' Tally not reachable, 'H' an HTTP failure, a digit: answered with that
// many companies.
Outcome outcome_of(char c) {
  if (c == 'N') return TallyError::not_reachable(9000);
  if (c == 'H') return TallyError::http("timed out");
  return std::vector<CompanyInfo>(static_cast<std::size_t>(c - '0'), CompanyInfo{"Co", "g", "", ""});
}

struct Case {
  const char* name;
  const char* outcomes;
  std::vector<std::string> lines;  // "I " info, "W " warning
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Reachability : public testing::TestWithParam<Case> {};

TEST_P(Reachability, OneLinePerChange) {
  ReachabilityTracker tracker;
  std::vector<std::string> lines;
  for (const char* c = GetParam().outcomes; *c != '\0'; ++c) {
    if (auto line = tracker.observe(9000, outcome_of(*c))) lines.push_back((line->warning ? "W " : "I ") + line->text);
  }
  EXPECT_EQ(lines, GetParam().lines);
}

const Case k_cases[] = {
    {"AnsweringFromTheStartIsSaidOnce", "2222", {"I Tally answers on port 9000 (2 companies)"}},
    {"AbsentFromTheStartIsSaidOnce",
     "NNNN",
     {"I Tally does not answer on port 9000: not reachable; is Tally Prime running?"}},
    {"ComesThenGoesThenComesBack",
     "N22NN1",
     {"I Tally does not answer on port 9000: not reachable; is Tally Prime running?",
      "I Tally answers on port 9000 (2 companies)",
      "W Tally stopped answering on port 9000: not reachable; is Tally Prime running?",
      "I Tally answers on port 9000 (1 companies)"}},
    // What changes is whether Tally answers, not how many companies it has
    // nor why it fails.
    {"ACountOrAReasonChangingIsNoChange",
     "2310HNH",
     {"I Tally answers on port 9000 (2 companies)",
      "W Tally stopped answering on port 9000: HTTP call failed: timed out"}},
    {"NoCompaniesStillAnswers", "0", {"I Tally answers on port 9000 (0 companies)"}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, Reachability, testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace vemra::tally
