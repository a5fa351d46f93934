// The settings line scanner and its conversions.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "config/config.hpp"
#include "support/test_support.hpp"

namespace vemra {
namespace {

struct PortCase {
  std::string text;
  std::uint16_t expected;
};

class TallyPortLine : public ::testing::TestWithParam<PortCase> {};

TEST_P(TallyPortLine, Converts) { EXPECT_EQ(parse_config(GetParam().text).tally_port, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, TallyPortLine,
                         ::testing::ValuesIn(std::vector<PortCase>{
                             {"tally_port=8080", 8080},
                             {"tally_port = 8080", 8080},
                             {"   tally_port = 8080", 8080},
                             {"\t tally_port\t=\t8080\t", 8080},
                             {"tally_port = +8080", 8080},
                             {"tally_port = 70000", 9000},
                             {"tally_port = 65535", 65535},
                             {"tally_port = 65536", 9000},
                             {"tally_port = -1", 9000},
                             {"tally_port = 8080 # local", 9000},
                             {"tally_port = \"8080\"", 9000},
                             {"tally_port = 0", 0},
                             {"tally_port = ++8080", 9000},
                             {"tally_port = +", 9000},
                             {"tally_port =", 9000},
                             {"tally_port = 99999999999999999999999", 9000},
                             {"tally_port 8080", 9000},
                             {"tally_portx = 8080", 9000},
                             {"Tally_Port = 8080", 9000},
                             {"# tally_port = 8080", 9000},
                             {"tally_port = 8080\ntally_port = 7000", 8080},
                             {"tally_port = oops\ntally_port = 7000", 9000},
                             {"[tally]\ntally_port = 8081", 8081},
                             {"a = 1\r\ntally_port = 8082\r\nb = 2\r\n", 8082},
                             {"\xEF\xBB\xBFtally_port = 8083", 9000},
                             {"\xEF\xBB\xBF# comment\ntally_port = 8083", 8083},
                             {"\u3000tally_port\u00A0=\u20038084\u2029", 8084},
                             {"tally_port = \xD9\xA1\xD9\xA2", 9000},
                         }));

struct FieldCase {
  std::string text;
  Config expected;
};

Config with(void (*edit)(Config&)) {
  Config c;
  edit(c);
  return c;
}

class ConfigText : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ConfigText, GivesSettings) { EXPECT_EQ(parse_config(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigText,
    ::testing::ValuesIn(std::vector<FieldCase>{
        {"", Config{}},
        {"legacy_https = false", with([](Config& c) { c.legacy_https = false; })},
        {"legacy_https = False", Config{}},
        {"legacy_https = 0", Config{}},
        {"legacy_https = \"false\"", Config{}},
        {"legacy_https = true", Config{}},
        // Like legacy_https: only the exact word false turns updates off.
        {"auto_update = false", with([](Config& c) { c.auto_update = false; })},
        {"auto_update = False", Config{}},
        {"auto_update = \"false\"", Config{}},
        {"auto_update = true", Config{}},
        {"cloud_url = ws://127.0.0.1:1/ws/x", with([](Config& c) { c.cloud_url = "ws://127.0.0.1:1/ws/x"; })},
        {"cloud_url = \"ws://127.0.0.1:1/ws/x\"", with([](Config& c) { c.cloud_url = "ws://127.0.0.1:1/ws/x"; })},
        {"cloud_url = 'ws://h/ws/x'", with([](Config& c) { c.cloud_url = "'ws://h/ws/x'"; })},
        {"cloud_url = \"\"", with([](Config& c) { c.cloud_url = ""; })},
        {"cloud_url = \"\"\"a\"b\"\"", with([](Config& c) { c.cloud_url = "a\"b"; })},
        {"cloud_url = ws://h/ws/x # note", with([](Config& c) { c.cloud_url = "ws://h/ws/x # note"; })},
        {"cloud_proxy = system", with([](Config& c) { c.cloud_proxy = "system"; })},
        {"cloud_proxy = \"http://u:p%40ss@proxy:3128\"",
         with([](Config& c) { c.cloud_proxy = "http://u:p%40ss@proxy:3128"; })},
        {"Cloud_Proxy = system", Config{}},
        {"log_level = debug", with([](Config& c) { c.log_level = "debug"; })},
        {"log_level =", with([](Config& c) { c.log_level = ""; })},
        {"heartbeat_interval_secs = 6_0", Config{}},
        {"heartbeat_interval_secs = 1", with([](Config& c) { c.heartbeat_interval_secs = 1; })},
        // A zero period cannot drive the heartbeat timer; the default stays.
        {"heartbeat_interval_secs = 0", Config{}},
        {"heartbeat_interval_secs = 18446744073709551615",
         with([](Config& c) { c.heartbeat_interval_secs = 18446744073709551615ULL; })},
        {"heartbeat_interval_secs = 18446744073709551616", Config{}},
        {"discovery_interval_secs = 0", with([](Config& c) { c.discovery_interval_secs = 0; })},
        {"discovery_interval_secs = +12", with([](Config& c) { c.discovery_interval_secs = 12; })},
    }));

TEST(ConfigDefaultText, IsTheNineteenLineFileByteForByte) {
  const std::string text = default_config_text();
  const std::string expected =
      "# Vemra AI Tally Connector \xE2\x80\x94 configuration\n"
      "\n"
      "# Tally Prime's XML/HTTP gateway port (default: 9000).\n"
      "tally_port = 9000\n"
      "\n"
      "# Cloud WSS endpoint\n"
      "cloud_url = \"wss://vemra.ai/ws/connector\"\n"
      "\n"
      "# Heartbeat frequency (seconds)\n"
      "heartbeat_interval_secs = 30\n"
      "\n"
      "# Company re-discovery frequency (seconds)\n"
      "discovery_interval_secs = 300\n"
      "\n"
      "# Log level: debug, info, warn, error\n"
      "log_level = \"info\"\n"
      "\n"
      "# Enable legacy HTTPS server (v1 compatibility)\n"
      "legacy_https = true\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  // Reading the default text back gives the defaults.
  EXPECT_EQ(parse_config(text), Config{});
}

TEST(ConfigFile, MissingFileIsWrittenOnlyWhenTheDirectoryExists) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "not-yet";
  EXPECT_EQ(load_config_from(dir), Config{});
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));

  std::filesystem::create_directories(dir);
  EXPECT_EQ(load_config_from(dir), Config{});
  EXPECT_EQ(test::read_file(dir / "config.toml"), default_config_text());
}

TEST(ConfigFile, UnreadableOrNonUtf8FileGivesDefaultsAndIsKept) {
  test::TempDir tmp;
  const auto path = tmp.path() / "config.toml";
  const std::string bad = "tally_port = 8080\n\xFF\xFE\n";
  test::write_file(path, bad);
  EXPECT_EQ(load_config_from(tmp.path()), Config{});
  EXPECT_EQ(test::read_file(path), bad);

  // A directory in place of the file cannot be read as text.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_config_from(tmp.path()), Config{});
}

TEST(ConfigFile, ReadsValuesFromDisk) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "config.toml", "tally_port = 9123\r\nlegacy_https = false\r\n");
  const Config c = load_config_from(tmp.path());
  EXPECT_EQ(c.tally_port, 9123);
  EXPECT_FALSE(c.legacy_https);
}

TEST(ConfigReadings, SayForEachKeyWhetherTheFileSetItAndWhatWasNotUnderstood) {
  const std::string text =
      "tally_port = \"8080\"\nlegacy_https = false\n[section]\nheartbeat_interval_secs = 0\n"
      "taly_port = 1\n# note = 2\ncloud_url = ws://x/ws/connector\nTally_Port = 3\ntaly_port = 4\n"
      "auto_update = no\n";
  std::map<std::string, std::pair<std::optional<std::string>, bool>> got;
  for (const auto& r : read_settings(text)) got[std::string{r.key}] = {r.raw, r.understood};
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got["tally_port"], (std::pair<std::optional<std::string>, bool>{"\"8080\"", false}));
  EXPECT_EQ(got["legacy_https"], (std::pair<std::optional<std::string>, bool>{"false", true}));
  EXPECT_EQ(got["heartbeat_interval_secs"], (std::pair<std::optional<std::string>, bool>{"0", false}));
  EXPECT_EQ(got["cloud_url"], (std::pair<std::optional<std::string>, bool>{"ws://x/ws/connector", true}));
  EXPECT_EQ(got["log_level"], (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
  EXPECT_EQ(got["auto_update"], (std::pair<std::optional<std::string>, bool>{"no", false}));
  EXPECT_EQ(unknown_keys(text), (std::vector<std::string>{"taly_port", "Tally_Port"}));
  EXPECT_TRUE(unknown_keys(default_config_text()).empty());
}

TEST(ConfigReadings, TheFileIsReadWithoutWritingOne) {
  test::TempDir tmp;
  const SettingsFile missing = read_settings_file(tmp.path());
  EXPECT_EQ(missing.state, SettingsFile::State::Missing);
  EXPECT_TRUE(missing.error.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "config.toml"));
  test::write_file(tmp.path() / "config.toml", "tally_port = 1\n\xFF");
  const SettingsFile bad = read_settings_file(tmp.path());
  EXPECT_EQ(bad.state, SettingsFile::State::Unreadable);
  EXPECT_EQ(bad.error, "the file is not valid UTF-8 text");
}

}  // namespace
}  // namespace vemra
