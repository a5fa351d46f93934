// Command execution against a fake Tally on loopback and a real cache.db.
#include "tally/execute.hpp"

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_tally.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_support.hpp"

namespace vemra::tally {
namespace {

using ::testing::HasSubstr;
using test::FakeTally;
using test::Peek;
using test::Row;

// Runs execute_command against a FakeTally and a real cache.db in a temporary directory, then
// compares the reply with the rows left in command_cache and command_log. A command whose key is
// cached is answered from the store; otherwise its XML is posted to Tally and the outcome is
// recorded. The fixture opens a new store for each test, and the rows are read through a separate
// Peek connection. Further tests cover what happens around the store: when its lock is held, and
// what the reply is when the database is locked or there is no store.
const TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000},
                         std::chrono::milliseconds{2000}};
const TallyClient k_client{k_fast};

class Execute : public ::testing::Test {
 protected:
  // Called for its effect before the first command runs, since the tests later look for that
  // command's lines in the captured text.
  static void SetUpTestSuite() { test::captured_log(); }

  void SetUp() override { handle_ = open_store(std::chrono::milliseconds{5000}); }

  // The busy limit goes to the store as its wait for a locked database; the lock test passes a
  // short one to fail quickly. A failed open is reported with EXPECT because ASSERT cannot be used
  // in a function that returns a value, and the handle then carries a default store.
  store::StoreHandle open_store(std::chrono::milliseconds busy) {
    auto opened = store::CommandStore::open(tmp_.path(), store::unix_now, busy);
    EXPECT_TRUE(opened.ok());
    auto handle = std::make_shared<store::LockedStore>();
    if (opened.ok()) handle->store = std::move(opened).value();
    return handle;
  }

  static cloud::TallyCommand command(std::string id, std::optional<std::string> key) {
    // The action export and the company Acme come back in the expected command_log rows and in the
    // log line, so a change here has to be made there too.
    return cloud::TallyCommand{std::move(id), "export", "Acme", "<ENVELOPE><HEADER/></ENVELOPE>", std::move(key)};
  }

  std::vector<Row> cache_rows() {
    // Each list compared with this holds at most one row, so the query needs no ORDER BY.
    return Peek(tmp_.path() / "cache.db").rows("SELECT idempotency_key, command_id, status, result_json FROM command_cache");
  }
  std::vector<Row> log_rows() {
    // Ordered by id, because the retry test compares two rows in the order in which the commands
    // ran.
    return Peek(tmp_.path() / "cache.db").rows("SELECT command_id, action, company, status, error FROM command_log ORDER BY id");
  }

  test::TempDir tmp_;
  // Declared after tmp_ and so destroyed before it: the fixture lets go of the store before its
  // directory is removed.
  store::StoreHandle handle_;
};

// ------------------------------------------------------------ the outcome table

enum class TallyState { Answers, Fails500, Down };

struct Outcome {
  const char* name;
  TallyState tally;
  // No key and an empty key are different cases: the empty string is a key like any other and its
  // result is cached.
  std::optional<std::string> key;
  std::string status;
  bool has_result;
  // The error text; "{url}" stands for the fake Tally's address.
  std::optional<std::string> error;
  // May be true only in a row with a key, because the test dereferences the key to build the
  // expected cache row.
  bool cached;
  std::optional<std::string> log_status;  // the command_log row, if any

  friend void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }
};

// Only a success with a key is cached. The log follows another rule: failures are logged with or
// without a key, but a success without a key leaves no row at all.
const Outcome k_outcomes[] = {
    {"success_with_key", TallyState::Answers, "K", "success", true, std::nullopt, true, "success"},
    {"success_with_empty_key", TallyState::Answers, "", "success", true, std::nullopt, true, "success"},
    {"success_without_key", TallyState::Answers, std::nullopt, "success", true, std::nullopt, false, std::nullopt},
    {"offline_without_key", TallyState::Down, std::nullopt, "tally_offline", false, "Tally is not running", false,
     "tally_offline"},
    {"offline_with_key", TallyState::Down, "K", "tally_offline", false, "Tally is not running", false, "tally_offline"},
    {"http_500_without_key", TallyState::Fails500, std::nullopt, "error", false,
     "HTTP call to Tally failed: {url}: status code 500", false, "error"},
    {"http_500_with_key", TallyState::Fails500, "K", "error", false, "HTTP call to Tally failed: {url}: status code 500",
     false, "error"},
};

class ExecuteOutcome : public Execute, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ExecuteOutcome, RepliesAndRecordsAsTheTableSays) {
  const Outcome& c = GetParam();
  // Quotes, a line feed and a two-byte character show that the answer is stored and returned as it
  // is, without escaping.
  const std::string body = "<ENVELOPE>\"ok\"\n\xC3\xA9</ENVELOPE>";
  FakeTally srv{[&](const test::Request&) {
    return c.tally == TallyState::Fails500 ? test::Response{500, "boom"} : test::Response{200, body};
  }};
  // The fake runs even in the Down cases, but the command goes to a port where nothing listens.
  // The request count of 0 then confirms that the fake was not contacted.
  const std::uint16_t port = c.tally == TallyState::Down ? test::free_port() : srv.port();

  const auto reply = execute_command(command("c1", c.key), port, handle_, k_client);

  EXPECT_EQ(reply.command_id, "c1");
  EXPECT_EQ(reply.status, c.status);
  // Has to be an ASSERT, since the next check dereferences the result.
  ASSERT_EQ(reply.result.has_value(), c.has_result);
  if (c.has_result) {
    EXPECT_EQ(reply.result->raw_response, body);
  }
  std::optional<std::string> error = c.error;
  if (error) {
    const auto at = error->find("{url}");
    if (at != std::string::npos) error->replace(at, 5, "http://localhost:" + std::to_string(port) + "/");
  }
  EXPECT_EQ(reply.error, error);

  std::vector<Row> cache, log;
  if (c.cached) cache.push_back({*c.key, "c1", "success", body});
  // Only an HTTP failure keeps its text in the log; "tally_offline" has none.
  if (c.log_status) log.push_back({"c1", "export", "Acme", *c.log_status, c.tally == TallyState::Fails500 ? error : std::nullopt});
  EXPECT_EQ(cache_rows(), cache);
  EXPECT_EQ(log_rows(), log);
  EXPECT_EQ(srv.request_count(), c.tally == TallyState::Down ? 0u : 1u);
  EXPECT_THAT(test::captured_log(), HasSubstr("INFO vemra_tally::wss: executing command c1: export for Acme\n"));
}

// The names become part of the test names, so they keep to letters, digits and underscores and
// have to be unique.
INSTANTIATE_TEST_SUITE_P(Cases, ExecuteOutcome, ::testing::ValuesIn(k_outcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the cache

TEST_F(Execute, ARepeatedKeyIsAnsweredFromTheCacheAndReachesTallyOnce) {
  // Atomic because the handler runs on a server thread while this one waits in execute_command.
  // Each answer carries the next number, so a replayed <R>1</R> cannot be mistaken for a new
  // answer.
  std::atomic<int> n{0};
  FakeTally srv{[&](const test::Request&) { return test::Response{200, "<R>" + std::to_string(++n) + "</R>"}; }};

  const auto first = execute_command(command("c1", "K"), srv.port(), handle_, k_client);
  const auto second = execute_command(command("c2", "K"), srv.port(), handle_, k_client);

  EXPECT_EQ(first.result->raw_response, "<R>1</R>");
  EXPECT_EQ(second.command_id, "c2");
  EXPECT_EQ(second.status, "success");
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.result->raw_response, "<R>1</R>");
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_EQ(srv.request_count(), 1u);
  // A reply from the cache adds no log row, and the cache row keeps the id c1 although the second
  // reply carries c2.
  EXPECT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(cache_rows(), (std::vector<Row>{{"K", "c1", "success", "<R>1</R>"}}));
  EXPECT_THAT(test::captured_log(), HasSubstr("INFO vemra_tally::wss: returning cached result for K\n"));

  // A different key is a different command.
  const auto third = execute_command(command("c3", "L"), srv.port(), handle_, k_client);
  EXPECT_EQ(third.result->raw_response, "<R>2</R>");
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(Execute, AFailureIsNotCachedSoTheRetryRunsOnceTallyIsBack) {
  const std::uint16_t port = test::free_port();
  const auto offline = execute_command(command("c1", "K"), port, handle_, k_client);
  EXPECT_EQ(offline.status, "tally_offline");

  // The fake takes over the very port that was dead a moment ago, so the retry differs from the
  // first attempt only in its command id and in Tally being up.
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<OK/>"}; }, port};
  const auto retried = execute_command(command("c2", "K"), port, handle_, k_client);
  EXPECT_EQ(retried.status, "success");
  EXPECT_EQ(retried.result->raw_response, "<OK/>");
  EXPECT_EQ(srv.request_count(), 1u);

  const auto cached = execute_command(command("c3", "K"), port, handle_, k_client);
  EXPECT_EQ(cached.result->raw_response, "<OK/>");
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(log_rows(), (std::vector<Row>{{"c1", "export", "Acme", "tally_offline", std::nullopt},
                                          {"c2", "export", "Acme", "success", std::nullopt}}));
}

TEST_F(Execute, ACachedEntryWithoutResultIsAnsweredWithItsStoredStatus) {
  // Planted by hand, because the commands in these tests cache nothing but successes with a
  // result. The reply must take over the stored status done even without a result.
  Peek(tmp_.path() / "cache.db").exec("INSERT INTO command_cache VALUES ('K', 'old', 'done', NULL, '1')");
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<NOT/>"}; }};
  const auto reply = execute_command(command("c9", "K"), srv.port(), handle_, k_client);
  EXPECT_EQ(reply.command_id, "c9");
  EXPECT_EQ(reply.status, "done");
  EXPECT_EQ(reply.result, std::nullopt);
  EXPECT_EQ(reply.error, std::nullopt);
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_TRUE(log_rows().empty());
}

// ------------------------------------------------------------ locking and store failures

TEST_F(Execute, TheStoreLockIsFreeWhileTallyIsContacted) {
  std::atomic<bool> lock_was_free{false};
  FakeTally srv{[&](const test::Request&) {
    // If execute_command held the mutex during the HTTP call, try_lock would fail and the flag
    // would stay false.
    if (handle_->mutex.try_lock()) {
      lock_was_free = true;
      // Without the unlock, the command could not take the lock again to record its result.
      handle_->mutex.unlock();
    }
    return test::Response{200, "<R/>"};
  }};
  execute_command(command("c1", "K"), srv.port(), handle_, k_client);
  // Shows that the handler did run, so a false flag can only mean that the lock was taken.
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_TRUE(lock_was_free);
}

// A database that cannot be read or written (another process holds it, as a
// full disk or read-only file would refuse the writes) costs the cache, never
// the reply.
TEST_F(Execute, AnUnusableDatabaseStillGivesTheReply) {
  // Reopened with a 50 ms limit so that each blocked access gives up soon instead of waiting up to
  // 5 seconds.
  handle_ = open_store(std::chrono::milliseconds{50});
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<R/>"}; }};
  {
    Peek locker(tmp_.path() / "cache.db");
    locker.exec("BEGIN EXCLUSIVE");
    const auto ok = execute_command(command("c1", "K"), srv.port(), handle_, k_client);
    EXPECT_EQ(ok.status, "success");
    EXPECT_EQ(ok.result->raw_response, "<R/>");
    const auto offline = execute_command(command("c2", "K"), test::free_port(), handle_, k_client);
    EXPECT_EQ(offline.status, "tally_offline");
    // The lock has to go before cache_rows() and log_rows() read the database through connections
    // of their own.
    locker.exec("ROLLBACK");
  }
  EXPECT_TRUE(cache_rows().empty());
  EXPECT_TRUE(log_rows().empty());
  // One request, not two: the second command went to a port where nothing listens.
  EXPECT_EQ(srv.request_count(), 1u);
}

TEST_F(Execute, WithoutAStoreCommandsStillRun) {
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<R/>"}; }};
  // A null handle is allowed even when the command has a key; the command then runs without cache
  // or log.
  const auto reply = execute_command(command("c1", "K"), srv.port(), nullptr, k_client);
  EXPECT_EQ(reply.status, "success");
  EXPECT_EQ(srv.request_count(), 1u);
}

// The XML goes to Tally exactly as the cloud sent it.
TEST_F(Execute, TheXmlIsPostedUnchanged) {
  std::string received;
  FakeTally srv{[&](const test::Request& r) {
    received = r.body;
    return test::Response{200, "<R/>"};
  }};
  auto cmd = command("c1", std::nullopt);
  // Holds a carriage return and the reference &#4;, which the clean-up of answers would remove.
  // Arriving intact, it shows that requests do not go through that clean-up.
  cmd.xml = "<ENVELOPE>\r\n  <X a=\"1\">&#4;\xC3\xA9</X>\n</ENVELOPE>";
  execute_command(cmd, srv.port(), handle_, k_client);
  EXPECT_EQ(received, cmd.xml);
}

}  // namespace
}  // namespace vemra::tally
