// Where the data directory is, from the environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/data_dir.hpp"
#include "core/utf8_path.hpp"
#include "support/test_support.hpp"

namespace vemra {
namespace {

struct DirCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  std::string expected;
};

class DataDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(DataDir, FollowsTheEnvironment) {
  test::ScopedEnv scope{GetParam().env};
  // Compared as paths: on Windows the joints are backslashes.
  EXPECT_EQ(data_dir(), path_from_utf8(GetParam().expected)) << utf8_of(data_dir());
}

const std::optional<std::string> unset;

const std::vector<DirCase> k_cases{
    {"LocalAppData", {{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
     "/l/VemraAI/VuvuzAzidizaro"},
    {"AppData", {{"LOCALAPPDATA", unset}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
     "/a/VemraAI/VuvuzAzidizaro"},
    {"EmptyCountsAsSet", {{"LOCALAPPDATA", ""}, {"APPDATA", "/a"}}, "VemraAI/VuvuzAzidizaro"},
    {"Nothing", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", unset}, {"HOME", unset}},
     "./VemraAI/VuvuzAzidizaro"},
#ifndef _WIN32
    // Windows has no byte strings in its environment, nor these variables
    // for the data directory.
    {"NonUtf8IsSkipped", {{"LOCALAPPDATA", "/bad\xFF"}, {"APPDATA", "/a"}}, "/a/VemraAI/VuvuzAzidizaro"},
    {"Xdg", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
     "/x/VemraAI/VuvuzAzidizaro"},
    {"EmptyXdgIsUnset", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
     "/h/.local/share/VemraAI/VuvuzAzidizaro"},
    {"Home", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", unset}, {"HOME", "/h"}},
     "/h/.local/share/VemraAI/VuvuzAzidizaro"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Cases, DataDir, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return info.param.name; });

TEST(DataDirCall, IsRecomputedAtEveryCallAndCreatesNothing) {
  test::ScopedEnv a{{{"LOCALAPPDATA", "/nonexistent-one"}}};
  EXPECT_EQ(data_dir(), std::filesystem::path{"/nonexistent-one/VemraAI/VuvuzAzidizaro"});
  test::ScopedEnv b{{{"LOCALAPPDATA", "/nonexistent-two"}}};
  EXPECT_EQ(data_dir(), std::filesystem::path{"/nonexistent-two/VemraAI/VuvuzAzidizaro"});
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-two"));
}

}  // namespace
}  // namespace vemra
