// Where the data directory is, from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/data_dir.hpp"
#include "platform/environment.hpp"

namespace vemra {
namespace {

// Sets the variables for one test and restores them afterwards.
class EnvScope {
 public:
  explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>{old} : std::nullopt;
      if (v) platform::set_environment_variable(k, *v);
      else platform::set_environment_variable(k, std::nullopt);
    }
  }
  ~EnvScope() {
    for (const auto& [k, v] : saved_) {
      if (v) platform::set_environment_variable(k, *v);
      else platform::set_environment_variable(k, std::nullopt);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct DirCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  std::string expected;
};

class DataDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(DataDir, FollowsTheEnvironment) {
  EnvScope scope{GetParam().env};
  EXPECT_EQ(data_dir().string(), GetParam().expected);
}

const std::optional<std::string> unset;

INSTANTIATE_TEST_SUITE_P(
    Cases, DataDir,
    ::testing::ValuesIn(std::vector<DirCase>{
        {"LocalAppData", {{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         "/l/VemraAI/VuvuzAzidizaro"},
        {"AppData", {{"LOCALAPPDATA", unset}, {"APPDATA", "/a"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         "/a/VemraAI/VuvuzAzidizaro"},
        {"EmptyCountsAsSet", {{"LOCALAPPDATA", ""}, {"APPDATA", "/a"}}, "VemraAI/VuvuzAzidizaro"},
        {"NonUtf8IsSkipped", {{"LOCALAPPDATA", "/bad\xFF"}, {"APPDATA", "/a"}}, "/a/VemraAI/VuvuzAzidizaro"},
        {"Xdg", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         "/x/VemraAI/VuvuzAzidizaro"},
        {"EmptyXdgIsUnset", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/share/VemraAI/VuvuzAzidizaro"},
        {"Home", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", unset}, {"HOME", "/h"}},
         "/h/.local/share/VemraAI/VuvuzAzidizaro"},
        {"Nothing", {{"LOCALAPPDATA", unset}, {"APPDATA", unset}, {"XDG_DATA_HOME", unset}, {"HOME", unset}},
         "./VemraAI/VuvuzAzidizaro"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DataDirCall, IsRecomputedAtEveryCallAndCreatesNothing) {
  EnvScope a{{{"LOCALAPPDATA", "/nonexistent-one"}}};
  EXPECT_EQ(data_dir().string(), "/nonexistent-one/VemraAI/VuvuzAzidizaro");
  EnvScope b{{{"LOCALAPPDATA", "/nonexistent-two"}}};
  EXPECT_EQ(data_dir().string(), "/nonexistent-two/VemraAI/VuvuzAzidizaro");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-two"));
}

}  // namespace
}  // namespace vemra
