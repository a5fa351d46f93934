// The real binary's start-up, run headless with a fresh data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "config/config.hpp"
#include "support/probes/child_process.hpp"
#include "support/test_support.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;

class Startup : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "VemraAI" / "VuvuzAzidizaro"; }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }
  std::string log_text() const { return test::read_file(data() / "connector.log"); }
  // The bits of `p` itself, not of what a link points to.
  static unsigned mode_of(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    if (ec || !fs::exists(status)) return 0;
    return static_cast<unsigned>(status.permissions() & fs::perms::mask);
  }

  test::Process::Env env() const {
    return {{"LOCALAPPDATA", tmp_.path().string()},
            {"APPDATA", std::nullopt},
            {"HOME", tmp_.path().string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  // Starts `argv` (the binary, by default), waits for the headless line,
  // stops it with `stop` and expects exit status 0.
  // With `ready_line`, also waits for that text on standard output.
  std::string run_once(probes::StopRequest stop = probes::StopRequest::terminate, const std::vector<std::string>& argv = {VEMRA_BINARY},
                       const std::string& ready_line = {}) {
    const std::size_t before = count(log_text(), "running headless");
    test::Process p{argv, env()};
    const bool up = test::wait_until(
        [&] {
          return count(log_text(), "running headless") > before &&
                 (ready_line.empty() || p.out().find(ready_line) != std::string::npos);
        },
        std::chrono::seconds{30});
    EXPECT_TRUE(up) << "stdout:\n" << p.out() << "\nstderr:\n" << p.err();
    p.request(stop);
    EXPECT_EQ(p.wait(std::chrono::seconds{10}), 0) << p.err();
    return p.out();
  }

  test::TempDir tmp_;
};

// With default settings the connector dials the real cloud host and takes
// the agent's fixed port: such runs happen without a network.
#define OFFLINE_BINARY_OR_SKIP(name)                                                        \
  const auto name = test::offline({VEMRA_BINARY});                                            \
  if (!name) GTEST_SKIP() << "this machine cannot give the connector a network of its own"

TEST_F(Startup, FirstStartCreatesTheDirectoryAndLogButNoConfigUntilTheSecond) {
  OFFLINE_BINARY_OR_SKIP(argv);
  const std::string out = run_once(probes::StopRequest::terminate, *argv);
  ASSERT_TRUE(fs::is_directory(data()));
  EXPECT_FALSE(fs::exists(data() / "config.toml"));
  const std::string log = log_text();
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  EXPECT_TRUE(std::regex_search(log, std::regex{ts + "  INFO vemra_tally: Vemra AI Tally Connector v0\\.2\\.0 starting\n"}))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex{ts + "  INFO vemra_tally: tally_port: 9000\n"})) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex{ts + "  WARN vemra_tally: [^\n]*headless"})) << log;
  // Standard output carries the same lines.
  EXPECT_NE(out.find("INFO vemra_tally: tally_port: 9000"), std::string::npos) << out;

  run_once(probes::StopRequest::interrupt, *argv);
  EXPECT_EQ(test::read_file(data() / "config.toml"), default_config_text());
  // The second start appends to the same log.
  const std::string both = log_text();
  EXPECT_EQ(both.substr(0, log.size()), log);
  const auto first = both.find("starting");
  EXPECT_NE(both.find("starting", first + 1), std::string::npos);
}

TEST_F(Startup, EverythingItCreatesIsForItsOwnerOnly) {
  OFFLINE_BINARY_OR_SKIP(argv);
  // Two starts: the settings file and the agent's files appear by the second.
  const std::string listening = "[OK]   HTTPS agent listening on";
  run_once(probes::StopRequest::terminate, *argv, listening);
  run_once(probes::StopRequest::terminate, *argv, listening);
  ASSERT_TRUE(fs::exists(data() / "config.toml"));
  ASSERT_TRUE(fs::exists(data() / "cache.db"));
  ASSERT_TRUE(fs::exists(data() / "cert.pem"));
  EXPECT_EQ(mode_of(tmp_.path() / "VemraAI"), 0700u);
  EXPECT_EQ(mode_of(data()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    const mode_t mode = mode_of(entry.path());
    if (entry.is_directory()) EXPECT_EQ(mode, 0700u) << entry.path();
    else EXPECT_EQ(mode & 0177, 0u) << entry.path() << " has mode " << std::oct << mode;
  }
}

TEST_F(Startup, SettingsFromTheFileApply) {
  fs::create_directories(data());
  test::write_file(data() / "config.toml", "tally_port = +8080\nlegacy_https = false\ncloud_url = \"ws://127.0.0.1:1/ws/x\"\n");
  fs::permissions(data(), fs::perms(0755));
  run_once();
  EXPECT_NE(log_text().find("tally_port: 8080\n"), std::string::npos) << log_text();
  // A directory made before the first start, to put config.toml in place,
  // is made owner-only as a new one would be, and the log says so once.
  EXPECT_EQ(mode_of(data()), 0700u);
  const std::string narrowed = "was open to other users; it is now readable by its owner only";
  EXPECT_EQ(count(log_text(), narrowed), 1u) << log_text();
  run_once();
  EXPECT_EQ(count(log_text(), narrowed), 1u) << log_text();
}

TEST_F(Startup, ADataDirectoryOfAnotherUserIsLeftAsItIs) {
  if (!probes::may_start_as_other_user()) GTEST_SKIP() << "needs root to hand the directory to another user";
  fs::create_directories(data());
  test::write_file(data() / "config.toml", "legacy_https = false\ncloud_url = \"ws://127.0.0.1:1/ws/x\"\n");
  fs::permissions(data(), fs::perms(0755));
  test::Process chown{{"/bin/chown", "65534:65534", data().string()}};
  ASSERT_EQ(chown.wait(std::chrono::seconds{10}), 0) << chown.err();
  run_once();
  EXPECT_EQ(mode_of(data()), 0755u);
  EXPECT_EQ(log_text().find("now readable by its owner only"), std::string::npos) << log_text();
}

TEST_F(Startup, ADataDirectoryThatIsALinkIsNotFollowedToNarrowIt) {
  // The folder the link points to is the user's to choose (another disk).
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  test::write_file(elsewhere / "config.toml", "legacy_https = false\ncloud_url = \"ws://127.0.0.1:1/ws/x\"\n");
  fs::create_directories(data().parent_path());
  fs::create_directory_symlink(elsewhere, data());
  run_once();
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_NE(log_text().find("tally_port: 9000\n"), std::string::npos) << log_text();
}

TEST_F(Startup, WarnLevelSuppressesTheInfoLines) {
  fs::create_directories(data());
  test::write_file(data() / "config.toml", "log_level = \"warn\"\nlegacy_https = false\ncloud_url = \"ws://127.0.0.1:1/ws/x\"\n");
  run_once();
  const std::string log = log_text();
  EXPECT_EQ(log.find(" INFO "), std::string::npos) << log;
  EXPECT_NE(log.find(" WARN vemra_tally:"), std::string::npos) << log;
}

TEST_F(Startup, DataDirectoryThatCannotBeCreatedStopsStartUp) {
  OFFLINE_BINARY_OR_SKIP(argv);
  // A file where a parent directory should be.
  test::write_file(tmp_.path() / "VemraAI", "not a directory");
  test::Process p{*argv, env()};
  const auto status = p.wait(std::chrono::seconds{20});
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(p.err().rfind("create data dir: ", 0), 0u) << p.err();
}

TEST_F(Startup, LogFileThatCannotBeOpenedStopsStartUp) {
  OFFLINE_BINARY_OR_SKIP(argv);
  fs::create_directories(data() / "connector.log");  // a directory cannot be opened for appending
  test::Process p{*argv, env()};
  const auto status = p.wait(std::chrono::seconds{20});
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(p.err().find("connector.log"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace vemra
