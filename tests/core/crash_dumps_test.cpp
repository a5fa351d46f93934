// Crash dump names and the keep / report decision over a folder's names.
#include <gtest/gtest.h>

#include <limits>

#include "core/crash_dumps.hpp"

namespace vemra::crash_dumps {
namespace {

using Names = std::vector<std::string>;

std::string name_of(const UtcTime& when, unsigned long pid) {
  char out[NAME_CAPACITY];
  const std::size_t length = format_name(when, pid, out);
  EXPECT_EQ(out[length], '\0');
  return {out, length};
}

struct NameCase {
  UtcTime when;
  unsigned long pid;
  std::string expected;
};

class DumpName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DumpName, IsTheUtcTimeThenTheProcessAndIsRecognised) {
  const NameCase& c = GetParam();
  const std::string name = name_of(c.when, c.pid);
  EXPECT_EQ(name, c.expected);
  EXPECT_TRUE(is_dump_name(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpName,
    ::testing::Values(NameCase{{2026, 12, 16, 22, 40, 5}, 4321, "crash-20261216T224005Z-4321.dmp"},
                      NameCase{{2027, 1, 2, 3, 4, 9}, 0, "crash-20270102T030409Z-0.dmp"},
                      // The longest process id fits the buffer.
                      NameCase{{2026, 6, 30, 23, 59, 59},
                               std::numeric_limits<unsigned long>::max(),
                               "crash-20260630T235959Z-" + std::to_string(std::numeric_limits<unsigned long>::max()) +
                                   ".dmp"}));

struct RecogniseCase {
  std::string name;
  bool dump;
};

class RecogniseDump : public ::testing::TestWithParam<RecogniseCase> {};

TEST_P(RecogniseDump, OnlyNamesTheHandlerWrites) { EXPECT_EQ(is_dump_name(GetParam().name), GetParam().dump) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(Cases, RecogniseDump,
                         ::testing::Values(RecogniseCase{"crash-20261216T224005Z-1.dmp", true},
                                           RecogniseCase{"crash-20261216T224005Z-12345678901234567890.dmp", true},
                                           RecogniseCase{"crash-20261216T224005Z-123456789012345678901.dmp", false},
                                           RecogniseCase{"crash-20261216T224005Z-.dmp", false},
                                           RecogniseCase{"crash-20261216T224005Z-1x.dmp", false},
                                           RecogniseCase{"crash-20261216T224005-1.dmp", false},
                                           RecogniseCase{"crash-20261216 224005Z-1.dmp", false},
                                           RecogniseCase{"crash-2026121aT224005Z-1.dmp", false},
                                           RecogniseCase{"crash-20261216T224005Z_1.dmp", false},
                                           RecogniseCase{"crash-20261216T224005Z-1.DMP", false},
                                           RecogniseCase{"crash-20261216T224005Z-1.dmp.tmp", false},
                                           RecogniseCase{"Crash-20261216T224005Z-1.dmp", false},
                                           RecogniseCase{"reported.txt", false},
                                           RecogniseCase{"", false}));

struct PlanCase {
  const char* label;
  Names names;
  Names reported;
  std::size_t keep;
  Names remove;
  std::optional<std::string> report;
  Names reported_after;
};

class PlanDumps : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanDumps, RemovesTheOldestAndNamesTheNewestUnreportedOnce) {
  const PlanCase& c = GetParam();
  const Plan p = plan(c.names, c.reported, c.keep);
  EXPECT_EQ(p.remove, c.remove);
  EXPECT_EQ(p.report, c.report);
  EXPECT_EQ(p.reported, c.reported_after);
  // Whatever was named is recorded, so the same folder next time names
  // nothing.
  if (p.report) {
    Names left;
    for (const std::string& n : c.names) {
      if (std::find(p.remove.begin(), p.remove.end(), n) == p.remove.end()) left.push_back(n);
    }
    EXPECT_EQ(plan(left, p.reported, c.keep).report, std::nullopt);
  }
}

const std::string A = "crash-20251231T235959Z-700.dmp";
const std::string B = "crash-20260101T000000Z-12.dmp";
const std::string C = "crash-20260101T000000Z-99.dmp";
const std::string D = "crash-20260101T000000Z-100.dmp";  // a longer pid of the same second is a larger one
const std::string E = "crash-20260314T101500Z-8.dmp";
const std::string F = "crash-20260314T101501Z-8.dmp";
const std::string G = "crash-20261216T224005Z-4321.dmp";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanDumps,
    ::testing::Values(
        PlanCase{"empty", {}, {}, 5, {}, std::nullopt, {}},
        PlanCase{"only_other_files", {"reported.txt", "notes.txt", "crash-x.dmp"}, {}, 5, {}, std::nullopt, {}},
        PlanCase{"one_new_dump", {"reported.txt", B}, {}, 5, {}, B, {B}},
        PlanCase{"one_reported_dump", {B, "reported.txt"}, {B}, 5, {}, std::nullopt, {}},
        PlanCase{"seven_listed_in_any_order",
                 {G, "reported.txt", C, A, F, D, "readme.txt", B, E},
                 {},
                 5,
                 {A, B},
                 G,
                 {C, D, E, F, G}},
        PlanCase{"newest_new_after_reported_ones", {A, B, C}, {A, B}, 5, {}, C, {A, B, C}},
        PlanCase{"newest_reported_older_one_not", {A, B, C}, {C, "crash-19990101T000000Z-1.dmp"}, 5, {}, B, {A, B, C}},
        PlanCase{"all_reported_and_too_many", {A, B, C, D}, {A, B, C, D}, 2, {A, B}, std::nullopt, {}},
        PlanCase{"removed_dump_is_not_named", {A, B, C}, {B, C}, 2, {A}, std::nullopt, {}},
        PlanCase{"same_second_larger_pid_is_newer", {D, C}, {}, 1, {C}, D, {D}},
        PlanCase{"keep_none", {A, B}, {}, 0, {A, B}, std::nullopt, {}}),
    [](const auto& info) { return std::string{info.param.label}; });

struct ReportedCase {
  std::string text;
  Names names;
};

class ReportedList : public ::testing::TestWithParam<ReportedCase> {};

TEST_P(ReportedList, ReadsOneNameALine) {
  const Names names = parse_reported(GetParam().text);
  EXPECT_EQ(names, GetParam().names);
  EXPECT_EQ(parse_reported(reported_text(names)), names);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportedList,
                         ::testing::Values(ReportedCase{"", {}}, ReportedCase{"\n\n", {}},
                                           ReportedCase{A + "\n" + B + "\n", {A, B}},
                                           ReportedCase{A + "\r\n" + B, {A, B}},
                                           ReportedCase{"\n" + A + "\n\n", {A}}));

TEST(ReportedList, WritesOneNameALine) { EXPECT_EQ(reported_text({A, B}), A + "\n" + B + "\n"); }

}  // namespace
}  // namespace vemra::crash_dumps
