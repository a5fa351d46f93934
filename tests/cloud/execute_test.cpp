// Command execution against a fake Tally on loopback and a real cache.db.
#include "cloud/execute.hpp"

#include <atomic>
#include <set>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "store/mark_slot.hpp"
#include "tally/fake_tally.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/sqlite_watch.hpp"
#include "support/test_support.hpp"

namespace vemra::cloud {
namespace {

using ::testing::HasSubstr;
using test::FakeTally;
using test::count_of;
using test::Peek;
using test::Row;

const tally::TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{5000},
                         std::chrono::milliseconds{2000}};
const tally::TallyClient k_client{k_fast};

// The command awaited to its end on an event loop of the test's own.
CommandResult execute_now(TallyCommand command, std::uint16_t port, const store::StoreHandle& store,
                          const tally::TallyClient& client) {
  boost::asio::io_context loop;
  std::optional<CommandResult> reply;
  boost::asio::co_spawn(loop, execute_command(command, port, store, client),
                        [&reply](std::exception_ptr failed, CommandResult r) {
                          if (failed) std::rethrow_exception(failed);
                          reply.emplace(std::move(r));
                        });
  loop.run();
  EXPECT_TRUE(reply.has_value());
  return reply ? std::move(*reply) : CommandResult{};
}

class Execute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::captured_log(); }

  void SetUp() override { handle_ = open_store(std::chrono::milliseconds{5000}); }

  store::StoreHandle open_store(std::chrono::milliseconds busy) {
    auto opened = store::CommandStore::open(tmp_.path(), store::unix_now, busy);
    EXPECT_TRUE(opened.ok());
    auto handle = std::make_shared<store::LockedStore>();
    if (opened.ok()) handle->store = std::move(opened).value();
    return handle;
  }

  static TallyCommand command(std::string id, std::optional<std::string> key) {
    return TallyCommand{std::move(id), "export", "Acme", "<ENVELOPE><HEADER/></ENVELOPE>", std::move(key)};
  }

  std::vector<Row> cache_rows() {
    return Peek(tmp_.path() / "cache.db").rows("SELECT idempotency_key, command_id, status, result_json FROM command_cache");
  }
  std::vector<Row> log_rows() {
    return Peek(tmp_.path() / "cache.db").rows("SELECT command_id, action, company, status, error FROM command_log ORDER BY id");
  }
  std::vector<Row> inflight_rows() {
    return Peek(tmp_.path() / "cache.db").rows("SELECT idempotency_key, command_id, run_id FROM command_inflight");
  }
  // Every mark as another process finds it on disk: the table's, then the
  // one in the mark file.
  std::vector<Row> marks() {
    std::vector<Row> rows = inflight_rows();
    const auto bytes = platform::read_file(tmp_.path() / store::MARK_FILE);
    if (!bytes) return rows;
    const auto in_file = store::MarkSlot::parse(std::as_bytes(std::span{bytes.value()}));
    if (in_file) rows.push_back({in_file->key, in_file->mark.command_id, in_file->mark.run_id});
    return rows;
  }
  const std::string& run_id() const { return handle_->store->run_id(); }

  test::TempDir tmp_;
  store::StoreHandle handle_;
};

// ------------------------------------------------------------ the outcome table

enum class TallyState { Answers, Fails500, Down };

struct Outcome {
  const char* name;
  TallyState tally;
  std::optional<std::string> key;
  std::string status;
  bool has_result;
  // The error text; "{url}" stands for the fake Tally's address.
  std::optional<std::string> error;
  bool cached;
  std::optional<std::string> log_status;  // the command_log row, if any

  friend void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }
};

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
  const std::string body = "<ENVELOPE>\"ok\"\n\xC3\xA9</ENVELOPE>";
  FakeTally srv{[&](const test::Request&) {
    return c.tally == TallyState::Fails500 ? test::Response{500, "boom"} : test::Response{200, body};
  }};
  const std::uint16_t port = c.tally == TallyState::Down ? test::free_port() : srv.port();

  const auto reply = execute_now(command("c1", c.key), port, handle_, k_client);

  EXPECT_EQ(reply.command_id, "c1");
  EXPECT_EQ(reply.status, c.status);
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
  // Every outcome here is known and recorded, so no in-progress mark stays.
  EXPECT_TRUE(inflight_rows().empty());
  EXPECT_EQ(srv.request_count(), c.tally == TallyState::Down ? 0u : 1u);
  EXPECT_THAT(test::captured_log(), HasSubstr("INFO vemra_tally::wss: executing command c1: export for Acme\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteOutcome, ::testing::ValuesIn(k_outcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the cache

TEST_F(Execute, ARepeatedKeyIsAnsweredFromTheCacheAndReachesTallyOnce) {
  std::atomic<int> n{0};
  FakeTally srv{[&](const test::Request&) { return test::Response{200, "<R>" + std::to_string(++n) + "</R>"}; }};

  const auto first = execute_now(command("c1", "K"), srv.port(), handle_, k_client);
  const auto second = execute_now(command("c2", "K"), srv.port(), handle_, k_client);

  EXPECT_EQ(first.result->raw_response, "<R>1</R>");
  EXPECT_EQ(second.command_id, "c2");
  EXPECT_EQ(second.status, "success");
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.result->raw_response, "<R>1</R>");
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(cache_rows(), (std::vector<Row>{{"K", "c1", "success", "<R>1</R>"}}));
  EXPECT_THAT(test::captured_log(), HasSubstr("INFO vemra_tally::wss: returning cached result for K\n"));

  // A different key is a different command.
  const auto third = execute_now(command("c3", "L"), srv.port(), handle_, k_client);
  EXPECT_EQ(third.result->raw_response, "<R>2</R>");
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(Execute, AFailureIsNotCachedSoTheRetryRunsOnceTallyIsBack) {
  const std::uint16_t port = test::free_port();
  const auto offline = execute_now(command("c1", "K"), port, handle_, k_client);
  EXPECT_EQ(offline.status, "tally_offline");

  FakeTally srv{[](const test::Request&) { return test::Response{200, "<OK/>"}; }, port};
  const auto retried = execute_now(command("c2", "K"), port, handle_, k_client);
  EXPECT_EQ(retried.status, "success");
  EXPECT_EQ(retried.result->raw_response, "<OK/>");
  EXPECT_EQ(srv.request_count(), 1u);

  const auto cached = execute_now(command("c3", "K"), port, handle_, k_client);
  EXPECT_EQ(cached.result->raw_response, "<OK/>");
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(log_rows(), (std::vector<Row>{{"c1", "export", "Acme", "tally_offline", std::nullopt},
                                          {"c2", "export", "Acme", "success", std::nullopt}}));
}

TEST_F(Execute, ACachedEntryWithoutResultIsAnsweredWithItsStoredStatus) {
  Peek(tmp_.path() / "cache.db").exec("INSERT INTO command_cache VALUES ('K', 'old', 'done', NULL, '1')");
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<NOT/>"}; }};
  const auto reply = execute_now(command("c9", "K"), srv.port(), handle_, k_client);
  EXPECT_EQ(reply.command_id, "c9");
  EXPECT_EQ(reply.status, "done");
  EXPECT_EQ(reply.result, std::nullopt);
  EXPECT_EQ(reply.error, std::nullopt);
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_TRUE(log_rows().empty());
}

// ------------------------------------------------------------ commands in progress

const std::string k_check_tally = "; check in Tally whether it took effect before sending it again under a new idempotency key";

TEST_F(Execute, TheMarkIsOnDiskWhileTallyRunsTheCommand) {
  std::vector<Row> during;
  FakeTally srv{[&](const test::Request&) {
    during = marks();
    return test::Response{200, "<R/>"};
  }};
  execute_now(command("c1", "K"), srv.port(), handle_, k_client);
  EXPECT_EQ(during, (std::vector<Row>{{"K", "c1", run_id()}}));
  EXPECT_TRUE(marks().empty());

  // Without a key nothing is marked.
  execute_now(command("c2", std::nullopt), srv.port(), handle_, k_client);
  EXPECT_TRUE(during.empty());
}

// What is in the files when Tally is asked and on disk when the reply is
// built: the mark is in the mark file before the post (so it outlives the
// connector being killed) and costs the database neither a write nor a
// sync; the outcome's commit syncs the cached result before the reply, so a
// result already answered is never lost to a power cut.
TEST_F(Execute, TheMarkIsWrittenBeforeThePostAndAllIsSyncedBeforeTheReply) {
  for (const TallyState state : {TallyState::Answers, TallyState::Fails500}) {
    SCOPED_TRACE(state == TallyState::Answers ? "answers" : "fails");
    test::SqliteWatch watch;
    const store::StoreHandle store = open_store(std::chrono::milliseconds{5000});
    std::vector<Row> marks_in_file;
    std::set<std::string> unsynced_at_post{"not posted"};
    std::size_t writes_at_post = 0;
    std::size_t syncs_at_post = 0;
    FakeTally srv{[&](const test::Request&) {
      unsynced_at_post = watch.unsynced();
      writes_at_post = watch.writes();
      syncs_at_post = watch.syncs();
      marks_in_file = marks();  // read as another process would
      return state == TallyState::Answers ? test::Response{200, "<R/>"} : test::Response{500, ""};
    }};
    const std::size_t writes_before = watch.writes();
    const std::size_t syncs_before = watch.syncs();
    const std::string key = state == TallyState::Answers ? "synced-ok" : "synced-500";
    const auto reply = execute_now(command("c1", key), srv.port(), store, k_client);
    EXPECT_EQ(reply.status, state == TallyState::Answers ? "success" : "error");
    EXPECT_EQ(marks_in_file, (std::vector<Row>{{key, "c1", store->store->run_id()}}));
    EXPECT_EQ(writes_at_post, writes_before);
    EXPECT_EQ(syncs_at_post, syncs_before);
    EXPECT_TRUE(unsynced_at_post.empty()) << *unsynced_at_post.begin();
    EXPECT_GT(watch.writes(), writes_at_post);
    EXPECT_TRUE(watch.unsynced().empty()) << *watch.unsynced().begin();
    EXPECT_GT(watch.syncs(), syncs_at_post);
  }
  EXPECT_EQ(cache_rows(), (std::vector<Row>{{"synced-ok", "c1", "success", "<R/>"}}));
  EXPECT_TRUE(marks().empty());
}

// A run that was killed while Tally ran a keyed command leaves its mark; the
// next run answers a delivery of that key without posting it again.
TEST_F(Execute, AKeyLeftInProgressByAnEarlierRunIsNotPostedAgain) {
  (void)handle_->store->claim("crashed", store::LoggedCommand{"c1", "export", "Acme"});
  (void)handle_->store->claim("crashed-after-caching", store::LoggedCommand{"c2", "export", "Acme"});
  // An older build could be killed between caching the result and clearing
  // the mark.
  Peek(tmp_.path() / "cache.db").exec("INSERT INTO command_cache VALUES ('crashed-after-caching', 'c2', 'success', "
                                      "'<DONE/>', '1')");
  handle_ = open_store(std::chrono::milliseconds{5000});  // the restarted process

  FakeTally srv{[](const test::Request&) { return test::Response{200, "<R/>"}; }};
  const std::string text = "outcome unknown: the connector stopped while command c1 (idempotency key crashed) was "
                           "running against Tally" + k_check_tally;
  for (const char* id : {"c3", "c4"}) {
    const auto reply = execute_now(command(id, "crashed"), srv.port(), handle_, k_client);
    EXPECT_EQ(reply.command_id, id);
    EXPECT_EQ(reply.status, "error");
    EXPECT_EQ(reply.result, std::nullopt);
    EXPECT_EQ(reply.error, text);
    EXPECT_THAT(test::captured_log(),
                HasSubstr(std::string("WARN vemra_tally::wss: not running command ") + id + " again: " + text + "\n"));
  }
  EXPECT_EQ(srv.request_count(), 0u);
  EXPECT_EQ(log_rows(), (std::vector<Row>{{"c3", "export", "Acme", "error", text}, {"c4", "export", "Acme", "error", text}}));
  EXPECT_EQ(inflight_rows().size(), 2u);  // both marks stay

  // A result that was cached before the kill is answered as usual.
  const auto cached = execute_now(command("c5", "crashed-after-caching"), srv.port(), handle_, k_client);
  EXPECT_EQ(cached.status, "success");
  EXPECT_EQ(cached.result->raw_response, "<DONE/>");

  // Other keys, and commands without one, still run.
  EXPECT_EQ(execute_now(command("c6", "fresh"), srv.port(), handle_, k_client).status, "success");
  EXPECT_EQ(execute_now(command("c7", std::nullopt), srv.port(), handle_, k_client).status, "success");
  EXPECT_EQ(srv.request_count(), 2u);
}

// An exchange that broke off may have reached Tally: the reply is the HTTP
// failure, and the mark stays so that a new delivery is not run again.
enum class Break { Stalls, CutsOff };

struct BrokenExchange {
  const char* name;
  Break how;
  friend void PrintTo(const BrokenExchange& b, std::ostream* os) { *os << b.name; }
};

class ExecuteBroken : public Execute, public ::testing::WithParamInterface<BrokenExchange> {};

TEST_P(ExecuteBroken, KeepsTheMarkAndAnswersARepeatWithoutPosting) {
  FakeTally srv{[&](const test::Request&) {
    test::Response r{200, "<R>done</R>"};
    if (GetParam().how == Break::Stalls) r.delay = std::chrono::milliseconds{3000};
    if (GetParam().how == Break::CutsOff)
      r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<R>do";
    return r;
  }};
  const tally::TallyClient impatient{tally::TallyLimits{std::chrono::milliseconds{2000}, std::chrono::milliseconds{300},
                                          std::chrono::milliseconds{2000}}};
  const auto first = execute_now(command("c1", "K"), srv.port(), handle_, impatient);
  EXPECT_EQ(first.status, "error");
  ASSERT_TRUE(first.error);
  EXPECT_THAT(*first.error, ::testing::StartsWith("HTTP call to Tally failed: "));
  EXPECT_EQ(inflight_rows(), (std::vector<Row>{{"K", "c1", run_id()}}));

  const auto again = execute_now(command("c2", "K"), srv.port(), handle_, impatient);
  EXPECT_EQ(again.status, "error");
  EXPECT_EQ(again.error, "outcome unknown: command c1 (idempotency key K) was sent to Tally but its outcome could not "
                         "be recorded" + k_check_tally);
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(log_rows(), (std::vector<Row>{{"c1", "export", "Acme", "error", first.error},
                                          {"c2", "export", "Acme", "error", again.error}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteBroken,
                         ::testing::Values(BrokenExchange{"stalls_past_the_limit", Break::Stalls},
                                           BrokenExchange{"answer_cut_off", Break::CutsOff}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mark file cut to nothing while Tally runs a keyed command (the mapped
// file ended the process with SIGBUS here, and the reply was lost): the
// reply comes and is recorded, and the next keyed command's mark is in the
// file again while Tally runs it.
TEST_F(Execute, AMarkFileCutShortWhileTallyRunsTheCommandChangesNothing) {
  std::vector<std::vector<Row>> during;
  FakeTally srv{[&](const test::Request&) {
    if (during.empty()) std::filesystem::resize_file(tmp_.path() / store::MARK_FILE, 0);
    during.push_back(marks());
    return test::Response{200, "<R/>"};
  }};
  const auto first = execute_now(command("c1", "K1"), srv.port(), handle_, k_client);
  EXPECT_EQ(first.status, "success");
  const auto second = execute_now(command("c2", "K2"), srv.port(), handle_, k_client);
  EXPECT_EQ(second.status, "success");
  EXPECT_EQ(during, (std::vector<std::vector<Row>>{{}, {{"K2", "c2", run_id()}}}));
  EXPECT_EQ(cache_rows(), (std::vector<Row>{{"K1", "c1", "success", "<R/>"}, {"K2", "c2", "success", "<R/>"}}));
  EXPECT_TRUE(marks().empty());
}

// Tally ran the command but its result could not be cached: the mark stays,
// so a repeat is not run a second time.
TEST_F(Execute, ASuccessThatCannotBeCachedKeepsTheMark) {
  handle_ = open_store(std::chrono::milliseconds{50});
  Peek locker(tmp_.path() / "cache.db");
  FakeTally srv{[&](const test::Request&) {
    locker.exec("BEGIN EXCLUSIVE");  // held until the writes after the post have failed
    return test::Response{200, "<R/>"};
  }};
  const auto first = execute_now(command("c1", "uncached"), srv.port(), handle_, k_client);
  locker.exec("ROLLBACK");
  EXPECT_EQ(first.status, "success");
  EXPECT_THAT(test::captured_log(), HasSubstr("WARN vemra_tally::queue: could not cache the result of command c1 for "
                                              "key uncached: database is locked\n"));
  EXPECT_EQ(marks(), (std::vector<Row>{{"uncached", "c1", run_id()}}));

  const auto again = execute_now(command("c2", "uncached"), srv.port(), handle_, k_client);
  EXPECT_EQ(again.status, "error");
  EXPECT_THAT(again.error.value_or(""), ::testing::StartsWith("outcome unknown: command c1 (idempotency key uncached)"));
  EXPECT_EQ(srv.request_count(), 1u);
}

// ------------------------------------------------------------ locking and store failures

TEST_F(Execute, TheStoreLockIsFreeWhileTallyIsContacted) {
  std::atomic<bool> lock_was_free{false};
  FakeTally srv{[&](const test::Request&) {
    if (handle_->mutex.try_lock()) {
      lock_was_free = true;
      handle_->mutex.unlock();
    }
    return test::Response{200, "<R/>"};
  }};
  execute_now(command("c1", "K"), srv.port(), handle_, k_client);
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_TRUE(lock_was_free);
}

// A database that cannot be written (another process holds its write lock,
// as a full disk or read-only file would refuse the writes) costs the cache,
// never the reply; each failed write is a warning with SQLite's text. Reads
// go on beside the other writer, so the lookups still work. The first mark
// needs no database write; the second, while the first is still in the mark
// file, goes to the table and fails.
TEST_F(Execute, AnUnwritableDatabaseStillGivesTheReply) {
  handle_ = open_store(std::chrono::milliseconds{50});
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<R/>"}; }};
  {
    Peek locker(tmp_.path() / "cache.db");
    locker.exec("BEGIN EXCLUSIVE");
    const auto ok = execute_now(command("locked-c1", "locked-K"), srv.port(), handle_, k_client);
    EXPECT_EQ(ok.status, "success");
    EXPECT_EQ(ok.result->raw_response, "<R/>");
    const auto offline = execute_now(command("locked-c2", "locked-K2"), test::free_port(), handle_, k_client);
    EXPECT_EQ(offline.status, "tally_offline");
    locker.exec("ROLLBACK");
  }
  EXPECT_TRUE(cache_rows().empty());
  EXPECT_TRUE(log_rows().empty());
  // The success could not be cached, so its mark stays (see
  // ASuccessThatCannotBeCachedKeepsTheMark).
  EXPECT_EQ(marks(), (std::vector<Row>{{"locked-K", "locked-c1", run_id()}}));
  EXPECT_EQ(srv.request_count(), 1u);
  const std::string log = test::captured_log();
  const std::string warn = "WARN vemra_tally::queue: ";
  EXPECT_EQ(count_of(log, "key locked-K failed"), 0u);
  EXPECT_EQ(count_of(log, "could not mark key locked-K as"), 0u);
  EXPECT_EQ(count_of(log, warn + "could not mark key locked-K2 as in progress; a crash while Tally runs it could run "
                                 "it twice: database is locked\n"),
            1u);
  EXPECT_EQ(count_of(log, warn + "could not cache the result of command locked-c1 for key locked-K: database is locked\n"), 1u);
  for (const char* id : {"locked-c1", "locked-c2"}) {
    EXPECT_EQ(count_of(log, warn + "could not write the command log row for command " + id + ": database is locked\n"),
              1u);
  }
}

// Tables that cannot be read: each failed lookup is a warning and counts as
// a miss, so the command runs; the reply is Tally's.
TEST_F(Execute, AFailedLookupIsAMissAndSaysWhy) {
  Peek(tmp_.path() / "cache.db").exec("ALTER TABLE command_cache RENAME TO hidden_cache");
  Peek(tmp_.path() / "cache.db").exec("ALTER TABLE command_inflight RENAME TO hidden_inflight");
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<R/>"}; }};
  const auto reply = execute_now(command("unread-c1", "unread-K"), srv.port(), handle_, k_client);
  EXPECT_EQ(reply.status, "success");
  EXPECT_EQ(reply.result->raw_response, "<R/>");
  EXPECT_EQ(srv.request_count(), 1u);
  const std::string log = test::captured_log();
  const std::string warn = "WARN vemra_tally::queue: ";
  for (const std::string line : {
           "cache lookup for key unread-K failed, running the command: no such table: command_cache\n",
           "reading the in-progress mark of key unread-K failed, running the command: no such table: "
           "command_inflight\n",
       }) {
    EXPECT_EQ(count_of(log, warn + line), 1u) << line;
  }
  EXPECT_EQ(log_rows(), (std::vector<Row>{{"unread-c1", "export", "Acme", "success", std::nullopt}}));
}

// cache.db opened read-only refuses every write: each delivery of the key
// runs in Tally again, and the log says why, once per failed write.
TEST_F(Execute, AReadOnlyCacheRunsEachDeliveryAndSaysWhy) {
  handle_ = std::make_shared<store::LockedStore>();
  auto opened = store::CommandStore::open(tmp_.path(), store::unix_now, std::chrono::milliseconds{50},
                                          store::Access::ReadOnly);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  handle_->store = std::move(opened).value();
  std::atomic<int> n{0};
  FakeTally srv{[&](const test::Request&) { return test::Response{200, "<R>" + std::to_string(++n) + "</R>"}; }};

  for (int i = 1; i <= 3; ++i) {
    const auto reply = execute_now(command("ro-c" + std::to_string(i), "ro-K"), srv.port(), handle_, k_client);
    EXPECT_EQ(reply.status, "success");
    EXPECT_EQ(reply.result->raw_response, "<R>" + std::to_string(i) + "</R>");
  }
  EXPECT_EQ(srv.request_count(), 3u);

  const std::string log = test::captured_log();
  const std::string warn = "WARN vemra_tally::queue: ";
  const std::string why = ": attempt to write a readonly database\n";
  EXPECT_EQ(count_of(log, warn + "could not mark key ro-K as in progress; a crash while Tally runs it could run it "
                                 "twice" + why),
            3u);
  for (const std::string id : {"ro-c1", "ro-c2", "ro-c3"}) {
    EXPECT_EQ(count_of(log, warn + "could not cache the result of command " + id + " for key ro-K" + why), 1u) << id;
    EXPECT_EQ(count_of(log, warn + "could not write the command log row for command " + id + why), 1u) << id;
  }
  // The reads work, so no lookup is reported as failed, and no mark was
  // written that would need clearing.
  EXPECT_EQ(count_of(log, "key ro-K failed"), 0u);
  EXPECT_EQ(count_of(log, "in-progress mark of key ro-K"), 0u);
  EXPECT_TRUE(cache_rows().empty());
  EXPECT_TRUE(log_rows().empty());
}

TEST_F(Execute, WithoutAStoreCommandsStillRun) {
  FakeTally srv{[](const test::Request&) { return test::Response{200, "<R/>"}; }};
  const auto reply = execute_now(command("c1", "K"), srv.port(), nullptr, k_client);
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
  cmd.xml = "<ENVELOPE>\r\n  <X a=\"1\">&#4;\xC3\xA9</X>\n</ENVELOPE>";
  execute_now(cmd, srv.port(), handle_, k_client);
  EXPECT_EQ(received, cmd.xml);
}

}  // namespace
}  // namespace vemra::cloud
