// The crashes folder at start: old dumps removed, the newest new one named
// once, the reported list owner-only, and what goes wrong reported.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/utf8_path.hpp"
#include "platform/crash_dumps.hpp"
#include "support/test_support.hpp"

namespace vemra::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder. `folder()` only names a path in it, so a test must
// create the directory before calling `add()` or `files()`.
class ReviewCrashDumps : public ::testing::Test {
 protected:
  fs::path folder() const { return tmp_.path() / "crashes"; }
  void add(const std::string& name) const { test::write_file(folder() / name, "MDMP"); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(utf8_of(e.path().filename()));
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
};

TEST_F(ReviewCrashDumps, AMissingFolderHoldsNothing) {
  const CrashDumpReview review = review_crash_dumps(folder());
  EXPECT_EQ(review.unreported, std::nullopt);
  EXPECT_TRUE(review.problems.empty());
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ReviewCrashDumps, KeepsTheNewestAndNamesTheNewestOnce) {
  fs::create_directory(folder());
  // Seconds 10 to 16 make seven dumps. The review keeps five, 12 to 16, so 10 and 11 go, while
  // notes.txt is left alone.
  for (int second = 10; second < 17; ++second) add("crash-20261216T2240" + std::to_string(second) + "Z-7.dmp");
  add("notes.txt");

  const CrashDumpReview first = review_crash_dumps(folder());
  // The streamed text is evaluated only on failure, so `front()` is not called on an empty list.
  EXPECT_TRUE(first.problems.empty()) << first.problems.front();
  EXPECT_EQ(first.unreported, folder() / "crash-20261216T224016Z-7.dmp");
  EXPECT_EQ(files(), (std::vector<std::string>{"crash-20261216T224012Z-7.dmp", "crash-20261216T224013Z-7.dmp",
                                               "crash-20261216T224014Z-7.dmp", "crash-20261216T224015Z-7.dmp",
                                               "crash-20261216T224016Z-7.dmp", "notes.txt", "reported.txt"}));
  EXPECT_TRUE(test::private_file(folder() / "reported.txt"));

  // The first review left its record in reported.txt, so the same dump is not named again.
  EXPECT_EQ(review_crash_dumps(folder()).unreported, std::nullopt);

  // A later crash is named, and the oldest dump makes room for it.
  add("crash-20261217T080000Z-9.dmp");
  // This dump is the sixth, so the one from second 12 is removed to get back to five.
  EXPECT_EQ(review_crash_dumps(folder()).unreported, folder() / "crash-20261217T080000Z-9.dmp");
  EXPECT_FALSE(fs::exists(folder() / "crash-20261216T224012Z-7.dmp"));
  EXPECT_EQ(review_crash_dumps(folder()).unreported, std::nullopt);
}

TEST_F(ReviewCrashDumps, AnUnreadableListNamesNothing) {
  fs::create_directory(folder());
  add("crash-20261216T224010Z-7.dmp");
  // A directory where the list should be cannot be read as a file. With a dump present, the
  // missing name below comes from that failure and not from an empty folder.
  fs::create_directory(folder() / "reported.txt");
  const CrashDumpReview review = review_crash_dumps(folder());
  EXPECT_EQ(review.unreported, std::nullopt);
  ASSERT_EQ(review.problems.size(), 1u);
  EXPECT_NE(review.problems[0].find("reported.txt"), std::string::npos) << review.problems[0];
}

}  // namespace
}  // namespace vemra::platform
