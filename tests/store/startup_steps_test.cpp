// The real binary's start-up around the identity and the command store:
// their log lines in order, the purge, and the fatal store error.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sqlite_peek.hpp"
#include "support/test_support.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the real connector binary as a child process in a temporary home and checks what it leaves
// there: log lines, the id file and the rows of cache.db. SetUp prepares the command line;
// run_once then starts the program, waits for its headless line, stops it and returns that run's
// log. The temporary directory lasts for one test, so a second run_once in the same test starts
// with the identity and cache of the first.
class StartupSteps : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "VemraAI" / "VuvuzAzidizaro"; }
  std::string log_text() const { return fs::exists(data() / "connector.log") ? test::read_file(data() / "connector.log") : ""; }

  test::Process::Env env() const {
    return {{"LOCALAPPDATA", tmp_.path().string()}, {"APPDATA", std::nullopt}, {"HOME", tmp_.path().string()},
            {"DISPLAY", std::nullopt},            {"WAYLAND_DISPLAY", std::nullopt}, {"NO_COLOR", "1"}};
  }

  // With default settings the connector dials the real cloud host and takes
  // the agent's fixed port: it runs without a network here.
  void SetUp() override {
    auto argv = test::offline({VEMRA_BINARY});
    if (!argv) GTEST_SKIP() << "this machine cannot give the connector a network of its own";
    argv_ = std::move(*argv);
  }

  // Runs the binary until it is up (headless), then stops it.
  std::string run_once() {
    test::Process p{argv_, env()};
    const bool up = test::wait_until([&] { return log_text().find("running headless") != std::string::npos; },
                                     std::chrono::seconds{30});
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
    // failure the child is still asked to stop.
    EXPECT_TRUE(up) << p.err();
    p.request(probes::StopRequest::terminate);
    EXPECT_EQ(p.wait(std::chrono::seconds{10}), 0) << p.err();
    const std::string log = log_text();
    // Without this the next run_once would find the old headless line at once and stop the new
    // process before it is up.
    fs::remove(data() / "connector.log");
    return log;
  }

  test::TempDir tmp_;
  std::vector<std::string> argv_;
};

TEST_F(StartupSteps, IdentityAndStoreLinesComeInOrder) {
  const std::string first = run_once();
  const std::string id = test::read_file(data() / "connector.id");
  const std::vector<std::string> in_order = {
      "INFO vemra_tally: Vemra AI Tally Connector v0.2.0 starting\n",
      "INFO vemra_tally::identity: generated new identity: " + id + "\n",
      "INFO vemra_tally: connector_id: " + id + "\n",
      "INFO vemra_tally: tally_port: 9000\n",
      "INFO vemra_tally::queue: opened idempotency cache at " + (data() / "cache.db").string() + "\n",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    // Each search starts where the previous line was found, so other lines may come between but an
    // earlier position counts as missing.
    at = first.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << first;
  }

  const std::string second = run_once();
  EXPECT_THAT(second, HasSubstr("INFO vemra_tally::identity: loaded existing identity: " + id + "\n"));
  EXPECT_THAT(second, HasSubstr("INFO vemra_tally: connector_id: " + id + "\n"));
}

TEST_F(StartupSteps, StartUpPurgesRowsOlderThanThirtyDays) {
  // This first run creates cache.db and the table that the inserts below need.
  run_once();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    // The block ends the peek's life before the binary starts again on the same file.
    test::Peek peek(data() / "cache.db");
    // The ages lie one day on either side of the limit of 30 * 86400 = 2592000 seconds: 31 days is
    // 2678400 and goes, 29 days is 2505600 and stays. The time the test itself takes cannot change
    // the outcome.
    peek.exec("INSERT INTO command_cache VALUES ('old', 'c1', 'success', 'r', '" + std::to_string(now - 31 * 86400) + "')");
    peek.exec("INSERT INTO command_cache VALUES ('new', 'c2', 'success', 'r', '" + std::to_string(now - 29 * 86400) + "')");
  }
  run_once();
  EXPECT_EQ(test::Peek(data() / "cache.db").rows("SELECT idempotency_key FROM command_cache"),
            (std::vector<test::Row>{{"new"}}));
}

TEST_F(StartupSteps, ACacheFileThatIsNotADatabaseStopsStartUp) {
  fs::create_directories(data());
  test::write_file(data() / "cache.db", std::string(2048, 'x'));
  test::Process p{argv_, env()};
  // No stop request is sent, so the program has to end by itself with status 1.
  EXPECT_EQ(p.wait(std::chrono::seconds{30}), 1);
  EXPECT_EQ(p.err(), "open SQLite cache.db: file is not a database\n");
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("opened idempotency cache")));
}

}  // namespace
}  // namespace vemra
