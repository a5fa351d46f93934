// The command store against real SQLite files, inspected through a second
// connection.
#include "store/command_store.hpp"

#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "store/mark_slot.hpp"
#include "support/log_capture.hpp"
#include "support/probes/file_size_limit.hpp"
#include "support/sqlite_peek.hpp"
#include "support/sqlite_watch.hpp"
#include "support/test_support.hpp"

namespace vemra::store {
namespace {

namespace fs = std::filesystem;
using test::Peek;
using test::Row;

constexpr std::int64_t NOW = 1'700'000'000;
constexpr std::int64_t DAY = 24 * 60 * 60;

// A read that is expected to work; its failure fails the test.
template <typename T>
std::optional<T> expect_read(Result<std::optional<T>> r) {
  if (!r) {
    ADD_FAILURE() << "read failed: " << r.error().message();
    return std::nullopt;
  }
  return std::move(r).value();
}
std::optional<CachedResult> cached(CommandStore& store, std::string_view key) { return expect_read(store.lookup(key)); }
std::optional<InflightMark> mark_of(CommandStore& store, std::string_view key) {
  return expect_read(store.inflight(key));
}
// A command as the tests log it.
LoggedCommand command(std::string id, std::string action = "export", std::string company = "Acme") {
  return LoggedCommand{std::move(id), std::move(action), std::move(company)};
}
// The outcomes of a post to Tally as command execution gives them.
Outcome success(std::string_view answer) { return Outcome{"success", std::nullopt, answer, true}; }
const Outcome k_not_reached{"tally_offline", std::nullopt, std::nullopt, true};
const Outcome k_broke_off{"error", "HTTP call to Tally failed: cut off", std::nullopt, false};

// What a claim answered, in a word or two.
std::string answered(const Claim& claim) {
  if (std::holds_alternative<Cached>(claim.answer())) return "cached";
  if (const auto* unknown = std::get_if<Unknown>(&claim.answer())) {
    return unknown->after_stop ? "unknown after stop" : "unknown";
  }
  return std::get<Claimed>(claim.answer()).guarded ? "guarded" : "unguarded";
}
// Claims `key` for command `id` and settles it as Tally's success with
// `answer`, as a keyed command that Tally ran does.
Status succeed(CommandStore& store, std::string_view key, std::string id, std::string_view answer) {
  const Claim claim = store.claim(key, command(std::move(id)));
  EXPECT_EQ(answered(claim), "guarded");
  return store.settle(claim, success(answer));
}

// The mark in the mark file of `dir`, read as another process would.
std::optional<KeyedMark> mark_in_file(const fs::path& dir) {
  const auto bytes = platform::read_file(dir / MARK_FILE);
  if (!bytes) return std::nullopt;
  return MarkSlot::parse(std::as_bytes(std::span{bytes.value()}));
}

class Store : public ::testing::Test {
 protected:
  // Installs the logger before the code under test first logs.
  static void SetUpTestSuite() { test::captured_log(); }
  static std::string log_text() { return test::captured_log(); }

  std::unique_ptr<CommandStore> open(std::chrono::milliseconds busy = std::chrono::milliseconds{5000},
                                     Access access = Access::ReadWrite) {
    auto r = CommandStore::open(tmp_.path(), [this] { return now_; }, busy, access);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return nullptr;
    }
    return std::move(r).value();
  }
  fs::path db_path() const { return tmp_.path() / "cache.db"; }

  test::TempDir tmp_;
  std::int64_t now_ = NOW;
};

TEST_F(Store, OpenCreatesTheTablesExactlyAndLogs) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("INFO vemra_tally::queue: opened idempotency cache at " +
                                               utf8_of(db_path()) + "\n"));
  Peek peek(db_path());
  // name, declared type, not null, primary key
  const std::vector<Row> cache = {{"idempotency_key", "TEXT", "0", "1"},
                                  {"command_id", "TEXT", "1", "0"},
                                  {"status", "TEXT", "1", "0"},
                                  {"result_json", "TEXT", "0", "0"},
                                  {"executed_at", "TEXT", "1", "0"}};
  EXPECT_EQ(peek.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('command_cache')"), cache);
  const std::vector<Row> log = {{"id", "INTEGER", "0", "1"},     {"command_id", "TEXT", "1", "0"},
                                {"action", "TEXT", "1", "0"},    {"company", "TEXT", "1", "0"},
                                {"status", "TEXT", "1", "0"},    {"error", "TEXT", "0", "0"},
                                {"created_at", "TEXT", "1", "0"}};
  EXPECT_EQ(peek.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('command_log')"), log);
  EXPECT_THAT(peek.rows("SELECT sql FROM sqlite_master WHERE name = 'command_log'")[0][0].value_or(""),
              ::testing::HasSubstr("AUTOINCREMENT"));
  // Keyed by the idempotency key alone (no rowid), which is therefore never null.
  const std::vector<Row> inflight = {{"idempotency_key", "TEXT", "1", "1"},
                                     {"command_id", "TEXT", "1", "0"},
                                     {"run_id", "TEXT", "1", "0"},
                                     {"started_at", "TEXT", "1", "0"}};
  EXPECT_EQ(peek.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('command_inflight')"), inflight);
  EXPECT_THAT(peek.rows("SELECT sql FROM sqlite_master WHERE name = 'command_inflight'")[0][0].value_or(""),
              ::testing::HasSubstr("WITHOUT ROWID"));
  // Only the tables and the cache's primary key index.
  EXPECT_EQ(peek.rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            (std::vector<Row>{{"table", "command_cache"},
                              {"table", "command_inflight"},
                              {"table", "command_log"},
                              {"index", "sqlite_autoindex_command_cache_1"},
                              {"table", "sqlite_sequence"}}));
  // Commits append to the write-ahead log.
  EXPECT_EQ(peek.rows("PRAGMA journal_mode"), (std::vector<Row>{{"wal"}}));
}

// A cache.db written before the in-progress table existed opens, keeps its
// rows and gains the table.
TEST_F(Store, AnOlderFileGainsTheInflightTable) {
  {
    Peek old(db_path());
    old.exec("CREATE TABLE command_cache (idempotency_key TEXT PRIMARY KEY, command_id TEXT NOT NULL, "
             "status TEXT NOT NULL, result_json TEXT, executed_at TEXT NOT NULL)");
    old.exec("CREATE TABLE command_log (id INTEGER PRIMARY KEY AUTOINCREMENT, command_id TEXT NOT NULL, "
             "action TEXT NOT NULL, company TEXT NOT NULL, status TEXT NOT NULL, error TEXT, created_at TEXT NOT NULL)");
    old.exec("INSERT INTO command_cache VALUES ('k', 'c1', 'success', '<A/>', '1')");
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(cached(*store, "k")->result, "<A/>");
  EXPECT_EQ(answered(store->claim("k2", command("c2"))), "guarded");
  EXPECT_TRUE(mark_of(*store, "k2"));
  // The mark file holds k2's, so the next mark goes into the new table.
  EXPECT_EQ(answered(store->claim("k3", command("c3"))), "guarded");
  EXPECT_EQ(Peek(db_path()).rows("SELECT idempotency_key, command_id FROM command_inflight"),
            (std::vector<Row>{{"k3", "c3"}}));
}

TEST_F(Store, ReopeningKeepsRows) {
  ASSERT_TRUE(succeed(*open(), "k", "c1", "<A/>"));
  auto again = open();
  ASSERT_TRUE(again);
  const auto hit = cached(*again, "k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->result, "<A/>");
}

// A row the cache cannot read (its status of another type than text) is no
// entry: the key is claimed, and its success replaces the row whole.
TEST_F(Store, ASuccessReplacesAnUnreadableRowWhole) {
  auto store = open();
  Peek peek(db_path());
  peek.exec("INSERT INTO command_cache VALUES ('k', 'c1', X'00', 'first', '1')");
  now_ = NOW + 5;
  ASSERT_TRUE(succeed(*store, "k", "c2", "second"));
  EXPECT_EQ(peek.rows("SELECT * FROM command_cache"),
            (std::vector<Row>{{"k", "c2", "success", "second", std::to_string(NOW + 5)}}));
}

TEST_F(Store, LookupGivesWhatWasStored) {
  auto store = open();
  EXPECT_FALSE(cached(*store, "never"));
  ASSERT_TRUE(succeed(*store, "k", "c1", "<R>\xC3\xA9</R>"));
  ASSERT_TRUE(succeed(*store, "", "c0", "empty key"));
  Peek(db_path()).exec("INSERT INTO command_cache VALUES ('null', 'c2', 'success', NULL, '1')");

  const auto hit = cached(*store, "k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->command_id, "c1");
  EXPECT_EQ(hit->status, "success");
  EXPECT_EQ(hit->result, "<R>\xC3\xA9</R>");
  EXPECT_EQ(cached(*store, "")->command_id, "c0");
  const auto null_hit = cached(*store, "null");
  ASSERT_TRUE(null_hit);
  EXPECT_EQ(null_hit->result, std::nullopt);
  EXPECT_FALSE(cached(*store, "K"));  // keys are exact
}

// Results of every size, from one page to many megabytes of overflow pages,
// with bytes SQLite's text functions would stop at, come back as written,
// whether this build or another program wrote the row.
TEST_F(Store, LookupReadsResultsOfEverySizeWhole) {
  auto store = open();
  Peek peek(db_path());
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{70'000},
                                 std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 997) text[i] = i % 2 ? '\0' : '\xC3';
    if (size > 1) text.back() = '>';
    // Appended rather than "k" + ...: GCC 12 warns wrongly about the latter.
    const std::string key = std::string{"k"}.append(std::to_string(size));
    ASSERT_TRUE(succeed(*store, key, "c", text));
    EXPECT_EQ(cached(*store, key)->result, text);
    // The same size as text written by plain SQL.
    const std::string other = std::string{"o"}.append(std::to_string(size));
    peek.exec("INSERT INTO command_cache VALUES ('" + other + "', 'c', 'success', substr(printf('%.*c', " +
              std::to_string(size + 1) + ", 'y'), 2), '1')");
    EXPECT_EQ(cached(*store, other)->result, std::string(size, 'y'));
  }
}

TEST_F(Store, LookupOfAValueOfAnotherTypeGivesNothing) {
  auto store = open();
  Peek peek(db_path());
  peek.exec("INSERT INTO command_cache VALUES ('blob', 'c', X'00', NULL, '1')");
  peek.exec("INSERT INTO command_cache VALUES ('blob_result', 'c', 'success', X'41', '1')");
  EXPECT_FALSE(cached(*store, "blob"));
  EXPECT_FALSE(cached(*store, "blob_result"));
}

TEST_F(Store, LogRowsHaveIncreasingIds) {
  auto store = open();
  ASSERT_TRUE(succeed(*store, "k", "c1", "<A/>"));
  now_ = NOW + 1;
  const Claim unkeyed = store->claim(std::nullopt, command("c2", "import", ""));
  ASSERT_TRUE(store->settle(unkeyed, Outcome{"error", "HTTP call to Tally failed: x", std::nullopt, true}));
  Peek peek(db_path());
  EXPECT_EQ(peek.rows("SELECT * FROM command_log ORDER BY id"),
            (std::vector<Row>{{"1", "c1", "export", "Acme", "success", std::nullopt, std::to_string(NOW)},
                              {"2", "c2", "import", "", "error", "HTTP call to Tally failed: x", std::to_string(NOW + 1)}}));
}

// Rows and their times relative to the purge; hand-edited times are read as
// SQLite's CAST to INTEGER reads them.
struct Aged {
  const char* name;
  std::string written_at;
  bool survives;
};

class Purge : public Store, public ::testing::WithParamInterface<Aged> {};

TEST_P(Purge, RemovesRowsOlderThanThirtyDaysInEveryTable) {
  auto store = open();
  Peek peek(db_path());
  const auto& c = GetParam();
  peek.exec("INSERT INTO command_cache VALUES ('k', 'c', 'success', 'r', '" + c.written_at + "')");
  peek.exec("INSERT INTO command_log (command_id, action, company, status, error, created_at) "
            "VALUES ('c', 'a', 'b', 'success', NULL, '" + c.written_at + "')");
  peek.exec("INSERT INTO command_inflight VALUES ('k', 'c', 'run', '" + c.written_at + "')");
  store->purge_expired();
  EXPECT_EQ(peek.rows("SELECT count(*) FROM command_cache")[0][0], c.survives ? "1" : "0");
  EXPECT_EQ(peek.rows("SELECT count(*) FROM command_log")[0][0], c.survives ? "1" : "0");
  EXPECT_EQ(peek.rows("SELECT count(*) FROM command_inflight")[0][0], c.survives ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Cases, Purge,
                         ::testing::Values(Aged{"now", std::to_string(NOW), true},
                                           Aged{"future", std::to_string(NOW + 400 * DAY), true},
                                           Aged{"days_29", std::to_string(NOW - 29 * DAY), true},
                                           Aged{"exactly_30_days", std::to_string(NOW - 30 * DAY), true},
                                           Aged{"one_second_older", std::to_string(NOW - 30 * DAY - 1), false},
                                           Aged{"days_31", std::to_string(NOW - 31 * DAY), false},
                                           Aged{"zero", "0", false},
                                           Aged{"fraction_truncated", std::to_string(NOW) + ".9", true},
                                           Aged{"not_a_number", "yesterday", false},
                                           Aged{"empty", "", false},
                                           Aged{"negative", "-5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The store's own clock writes the rows, as on a connector that ran a month.
TEST_F(Store, PurgeUsesTheClockOfTheWrites) {
  auto store = open();
  now_ = NOW - 31 * DAY;
  ASSERT_TRUE(succeed(*store, "old", "c1", "r"));
  now_ = NOW - 29 * DAY;
  ASSERT_TRUE(succeed(*store, "recent", "c2", "r"));
  now_ = NOW;
  store->purge_expired();
  EXPECT_FALSE(cached(*store, "old"));
  EXPECT_TRUE(cached(*store, "recent"));
  Peek peek(db_path());
  EXPECT_EQ(peek.rows("SELECT command_id FROM command_log"), (std::vector<Row>{{"c2"}}));
}

// Another process holding the write lock longer than the busy timeout:
// writes are dropped, each with SQLite's text in a warning; nothing is
// thrown, and the purge carries on. Reads go on beside the other writer, so
// a cached key is still answered. A mark in the mark file needs no lock; a
// second one goes to the table and is refused, and so is every settle.
TEST_F(Store, LockedDatabaseFailsEachWriteWithItsText) {
  auto store = open(std::chrono::milliseconds{50});
  ASSERT_TRUE(succeed(*store, "locked-k", "locked-c1", "r"));
  {
    Peek locker(db_path());
    locker.exec("BEGIN EXCLUSIVE");
    const Claim in_file = store->claim("locked-in-file", command("locked-c0"));
    EXPECT_EQ(answered(in_file), "guarded");
    const Claim in_table = store->claim("locked-k2", command("locked-c2"));
    EXPECT_EQ(answered(in_table), "unguarded");
    EXPECT_EQ(answered(store->claim("locked-k", command("locked-c3"))), "cached");
    const std::vector<std::pair<const char*, Status>> settles = {
        {"success", store->settle(in_table, success("r"))},
        {"clearing the mark", store->settle(in_file, k_not_reached)},
    };
    for (const auto& [name, status] : settles) {
      ASSERT_FALSE(status.ok()) << name;
      EXPECT_EQ(status.error().message(), "database is locked") << name;
    }
    const std::string warn = "WARN vemra_tally::queue: ";
    for (const std::string line : {
             "could not mark key locked-k2 as in progress; a crash while Tally runs it could run it twice",
             "could not cache the result of command locked-c2 for key locked-k2",
             "could not write the command log row for command locked-c2",
             "could not clear the in-progress mark of key locked-in-file",
             "could not write the command log row for command locked-c0",
         }) {
      EXPECT_THAT(log_text(), ::testing::HasSubstr(warn + line + ": database is locked\n"));
    }
    EXPECT_TRUE(cached(*store, "locked-k"));
    EXPECT_FALSE(mark_of(*store, "locked-k2"));
    EXPECT_EQ(mark_of(*store, "locked-in-file")->command_id, "locked-c0");
    store->purge_expired();
    locker.exec("ROLLBACK");
  }
  EXPECT_TRUE(cached(*store, "locked-k"));
  EXPECT_FALSE(cached(*store, "locked-k2"));
  EXPECT_FALSE(mark_of(*store, "locked-k2"));
  EXPECT_TRUE(mark_of(*store, "locked-in-file"));
  Peek peek(db_path());
  EXPECT_EQ(peek.rows("SELECT command_id FROM command_log"), (std::vector<Row>{{"locked-c1"}}));
}

// A file the connection may only read: lookups work, the mark (there is no
// mark file) and every settle are refused with SQLite's text.
TEST_F(Store, ReadOnlyFileRefusesEveryWriteWithItsText) {
  ASSERT_TRUE(succeed(*open(), "k", "c1", "<A/>"));
  auto store = open(std::chrono::milliseconds{50}, Access::ReadOnly);
  ASSERT_TRUE(store);
  EXPECT_EQ(cached(*store, "k")->result, "<A/>");
  EXPECT_FALSE(mark_of(*store, "k"));
  const Claim keyed = store->claim("ro-k2", command("ro-c2"));
  EXPECT_EQ(answered(keyed), "unguarded");
  EXPECT_THAT(log_text(), ::testing::HasSubstr("WARN vemra_tally::queue: could not mark key ro-k2 as in progress; a "
                                               "crash while Tally runs it could run it twice: attempt to write a "
                                               "readonly database\n"));
  const Claim unkeyed = store->claim(std::nullopt, command("ro-c3"));
  for (const Status& status : {store->settle(keyed, success("r")), store->settle(unkeyed, k_not_reached)}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "attempt to write a readonly database");
  }
}

// An older file that cannot be written has no in-progress table and cannot
// get one: the store still opens and says so, and the marks fail one by one.
TEST_F(Store, ReadOnlyOlderFileOpensWithoutTheInflightTable) {
  {
    Peek old(db_path());
    old.exec("CREATE TABLE command_cache (idempotency_key TEXT PRIMARY KEY, command_id TEXT NOT NULL, "
             "status TEXT NOT NULL, result_json TEXT, executed_at TEXT NOT NULL)");
    old.exec("CREATE TABLE command_log (id INTEGER PRIMARY KEY AUTOINCREMENT, command_id TEXT NOT NULL, "
             "action TEXT NOT NULL, company TEXT NOT NULL, status TEXT NOT NULL, error TEXT, created_at TEXT NOT NULL)");
  }
  auto store = open(std::chrono::milliseconds{50}, Access::ReadOnly);
  ASSERT_TRUE(store);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("WARN vemra_tally::queue: could not create the table of commands in "
                                               "progress: attempt to write a readonly database\n"));
  const auto mark = store->inflight("k");
  ASSERT_FALSE(mark.ok());
  EXPECT_EQ(mark.error().message(), "no such table: command_inflight");
}

// The mark names this run; the next open of the same folder is another run
// and sees it, whether it was left in the mark file or in the table.
TEST_F(Store, InflightMarksNameTheirRun) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->run_id().size(), 32u);
  EXPECT_FALSE(mark_of(*first, "k"));
  EXPECT_EQ(answered(first->claim("k", command("c1"))), "guarded");
  EXPECT_EQ(answered(first->claim("in-table", command("c2"))), "guarded");  // the mark file holds k's
  for (const auto& [key, command_id] : {std::pair{"k", "c1"}, std::pair{"in-table", "c2"}}) {
    const auto mark = mark_of(*first, key);
    ASSERT_TRUE(mark) << key;
    EXPECT_EQ(mark->command_id, command_id);
    EXPECT_EQ(mark->run_id, first->run_id());
    EXPECT_EQ(mark->started_at, std::to_string(NOW));
  }
  EXPECT_EQ(Peek(db_path()).rows("SELECT idempotency_key FROM command_inflight"), (std::vector<Row>{{"in-table"}}));
  const std::string first_run = first->run_id();
  first.reset();  // the run stops, or is killed, with both marks in place

  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_NE(second->run_id(), first_run);
  // The mark left in the file has moved into the table; the file is free.
  EXPECT_EQ(Peek(db_path()).rows("SELECT idempotency_key, command_id, run_id, started_at FROM command_inflight "
                                 "ORDER BY idempotency_key"),
            (std::vector<Row>{{"in-table", "c2", first_run, std::to_string(NOW)},
                              {"k", "c1", first_run, std::to_string(NOW)}}));
  EXPECT_FALSE(mark_in_file(tmp_.path()));
  // Both outcomes are unknown: each claim says so, and the marks stay for
  // the run after, refusal or not.
  for (const char* key : {"k", "in-table"}) {
    const Claim claim = second->claim(key, command("c3"));
    EXPECT_EQ(answered(claim), "unknown after stop") << key;
    EXPECT_EQ(std::get<Unknown>(claim.answer()).mark.run_id, first_run) << key;
    EXPECT_TRUE(second->settle(claim, Outcome{"error", "outcome unknown", std::nullopt, false})) << key;
  }
  second.reset();
  auto third = open();
  EXPECT_EQ(mark_of(*third, "k")->run_id, first_run);
  EXPECT_EQ(mark_of(*third, "in-table")->run_id, first_run);
  EXPECT_EQ(Peek(db_path()).rows("SELECT command_id, status, error FROM command_log"),
            (std::vector<Row>{{"c3", "error", "outcome unknown"}, {"c3", "error", "outcome unknown"}}));
}

// ------------------------------------------------------------ claims and their settling

struct StepCase {
  const char* name;
  bool cached;
  std::optional<std::string> mark_run;  // the run id in the key's mark, if any
  KeyedStep step;

  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

const StepCase k_steps[] = {
    {"nothing_recorded", false, std::nullopt, KeyedStep::Post},
    {"cached", true, std::nullopt, KeyedStep::AnswerCached},
    // An older build killed between caching the result and clearing the mark.
    {"cached_and_marked", true, "earlier", KeyedStep::AnswerCached},
    {"marked_by_an_earlier_run", false, "earlier", KeyedStep::UnknownAfterStop},
    {"marked_by_this_run", false, "this", KeyedStep::UnknownUnrecorded},
    {"marked_without_a_run", false, "", KeyedStep::UnknownAfterStop},
};

class KeyedStepCase : public ::testing::TestWithParam<StepCase> {};

TEST_P(KeyedStepCase, FollowsWhatTheStoreHolds) {
  const auto& c = GetParam();
  std::optional<InflightMark> mark;
  if (c.mark_run) mark = InflightMark{"c0", *c.mark_run, "1700000000"};
  EXPECT_EQ(keyed_step(c.cached, mark, "this"), c.step);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyedStepCase, ::testing::ValuesIn(k_steps),
                         [](const auto& info) { return std::string(info.param.name); });

// What a claim of key "K" answers for what the files hold: written by an
// earlier run of the store (closed without settling, as a kill leaves it),
// by hand, or by this run before the claim.
struct ClaimCase {
  const char* name;
  std::function<void(const fs::path& dir)> before;                  // before the store opens
  std::function<void(CommandStore& store, const fs::path& dir)> now;  // once it is open
  Access access;
  std::string answer;                       // as answered() says it
  std::optional<std::string> found_command;  // the command id of the cached entry or of the mark found
  bool marked_after;                        // K is marked once the claim returns
  friend void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }
};

void no_files(const fs::path&) {}
void nothing_now(CommandStore&, const fs::path&) {}
// An earlier run of the store in `dir`, closed when `steps` return.
void earlier_run(const fs::path& dir, const std::function<void(CommandStore&)>& steps) {
  auto opened = CommandStore::open(dir, [] { return NOW; });
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  steps(*opened.value());
}
void by_hand(const fs::path& dir, const std::string& sql) {
  (void)CommandStore::open(dir, [] { return NOW; });  // the tables
  Peek(dir / "cache.db").exec(sql);
}

const ClaimCase k_claims[] = {
    {"no_row", no_files, nothing_now, Access::ReadWrite, "guarded", std::nullopt, true},
    {"cached_success",
     [](const fs::path& d) { earlier_run(d, [](CommandStore& s) { ASSERT_TRUE(succeed(s, "K", "c1", "<A/>")); }); },
     nothing_now, Access::ReadWrite, "cached", "c1", false},
    {"cached_without_a_result",
     [](const fs::path& d) { by_hand(d, "INSERT INTO command_cache VALUES ('K', 'c1', 'done', NULL, '1')"); },
     nothing_now, Access::ReadWrite, "cached", "c1", false},
    // An older build could be killed between caching the result and clearing
    // the mark; the result stands.
    {"cached_and_marked",
     [](const fs::path& d) {
       by_hand(d, "INSERT INTO command_cache VALUES ('K', 'c1', 'success', '<A/>', '1');"
                  "INSERT INTO command_inflight VALUES ('K', 'c1', 'earlier', '1')");
     },
     nothing_now, Access::ReadWrite, "cached", "c1", true},
    {"a_failure_recorded",
     [](const fs::path& d) {
       earlier_run(d, [](CommandStore& s) { ASSERT_TRUE(s.settle(s.claim("K", command("c1")), k_not_reached)); });
     },
     nothing_now, Access::ReadWrite, "guarded", std::nullopt, true},
    {"killed_with_the_mark_in_the_file",
     [](const fs::path& d) { earlier_run(d, [](CommandStore& s) { (void)s.claim("K", command("c1")); }); },
     nothing_now, Access::ReadWrite, "unknown after stop", "c1", true},
    {"killed_with_the_mark_in_the_table",
     [](const fs::path& d) {
       earlier_run(d, [](CommandStore& s) {
         (void)s.claim("other", command("c0"));
         (void)s.claim("K", command("c1"));
       });
     },
     nothing_now, Access::ReadWrite, "unknown after stop", "c1", true},
    {"a_mark_without_a_run",
     [](const fs::path& d) { by_hand(d, "INSERT INTO command_inflight VALUES ('K', 'c1', '', '1')"); }, nothing_now,
     Access::ReadWrite, "unknown after stop", "c1", true},
    {"posted_by_this_run_and_broken_off", no_files,
     [](CommandStore& s, const fs::path&) { ASSERT_TRUE(s.settle(s.claim("K", command("c1")), k_broke_off)); },
     Access::ReadWrite, "unknown", "c1", true},
    // Reads that fail count as nothing found; the mark file takes the mark.
    {"tables_that_cannot_be_read", no_files,
     [](CommandStore&, const fs::path& d) {
       Peek(d / "cache.db").exec("ALTER TABLE command_cache RENAME TO hidden_cache");
       Peek(d / "cache.db").exec("ALTER TABLE command_inflight RENAME TO hidden_inflight");
     },
     Access::ReadWrite, "guarded", std::nullopt, true},
    {"a_file_that_cannot_be_written", [](const fs::path& d) { by_hand(d, "SELECT 1"); }, nothing_now,
     Access::ReadOnly, "unguarded", std::nullopt, false},
};

class ClaimFinds : public Store, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimFinds, WhatTheFilesHold) {
  const ClaimCase& c = GetParam();
  c.before(tmp_.path());
  auto store = open(std::chrono::milliseconds{50}, c.access);
  ASSERT_TRUE(store);
  c.now(*store, tmp_.path());
  const Claim claim = store->claim("K", command("c9"));
  EXPECT_EQ(answered(claim), c.answer);
  std::optional<std::string> found;
  if (const auto* hit = std::get_if<Cached>(&claim.answer())) found = hit->entry.command_id;
  if (const auto* unknown = std::get_if<Unknown>(&claim.answer())) found = unknown->mark.command_id;
  EXPECT_EQ(found, c.found_command);
  const auto mark = store->inflight("K");
  EXPECT_EQ(mark.ok() && mark.value().has_value(), c.marked_after);
  if (c.answer == "guarded" && mark.ok() && mark.value()) {
    EXPECT_EQ(mark.value()->run_id, store->run_id());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimFinds, ::testing::ValuesIn(k_claims),
                         [](const auto& info) { return std::string(info.param.name); });

// A command without a key is claimed without a read or a write.
TEST_F(Store, ACommandWithoutAKeyIsClaimedWithoutTouchingTheFiles) {
  test::SqliteWatch watch;  // sees the store's connection, opened after it
  auto store = open();
  ASSERT_TRUE(store);
  Peek(db_path()).exec("ALTER TABLE command_cache RENAME TO hidden_cache");  // a read would fail and say so
  const std::size_t writes = watch.writes();
  const std::string log_before = log_text();
  EXPECT_EQ(answered(store->claim(std::nullopt, command("c1"))), "unguarded");
  EXPECT_EQ(watch.writes(), writes);
  EXPECT_EQ(log_text(), log_before);
  EXPECT_FALSE(mark_in_file(tmp_.path()));
}

// What a settle records of each outcome of a claimed command, keyed or not.
struct SettleCase {
  const char* name;
  bool keyed;
  Outcome outcome;
  bool cached;                            // the answer is in the cache
  std::optional<std::string> log_status;  // the command_log row, if any
  bool mark_stays;                        // in the table, the mark file free
  friend void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }
};

const Outcome k_tally_error{"error", "HTTP call to Tally failed: status code 500", std::nullopt, true};

const SettleCase k_settles[] = {
    {"success", true, success("<A/>"), true, "success", false},
    {"not_reached", true, k_not_reached, false, "tally_offline", false},
    {"tally_answered_an_error", true, k_tally_error, false, "error", false},
    {"broke_off", true, k_broke_off, false, "error", true},
    {"success_without_a_key", false, success("<A/>"), false, std::nullopt, false},
    {"not_reached_without_a_key", false, k_not_reached, false, "tally_offline", false},
    {"broke_off_without_a_key", false, k_broke_off, false, "error", false},
};

class SettleRecords : public Store, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleRecords, WhatBecameOfTheCommand) {
  const SettleCase& c = GetParam();
  auto store = open();
  ASSERT_TRUE(store);
  const Claim claim = store->claim(c.keyed ? std::optional<std::string_view>{"K"} : std::nullopt, command("c1"));
  ASSERT_EQ(answered(claim), c.keyed ? "guarded" : "unguarded");
  ASSERT_TRUE(store->settle(claim, c.outcome));

  Peek peek(db_path());
  std::vector<Row> cache, log, marks;
  if (c.cached) cache.push_back({"K", "c1", "success", "<A/>"});
  if (c.mark_stays) marks.push_back({"K", "c1", store->run_id()});
  EXPECT_EQ(peek.rows("SELECT idempotency_key, command_id, status, result_json FROM command_cache"), cache);
  if (c.log_status) {
    log.push_back({"c1", "export", "Acme", *c.log_status,
                   c.outcome.error ? std::optional<std::string>{std::string{*c.outcome.error}} : std::nullopt});
  }
  EXPECT_EQ(peek.rows("SELECT command_id, action, company, status, error FROM command_log"), log);
  EXPECT_EQ(peek.rows("SELECT idempotency_key, command_id, run_id FROM command_inflight"), marks);
  EXPECT_FALSE(mark_in_file(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettleRecords, ::testing::ValuesIn(k_settles),
                         [](const auto& info) { return std::string(info.param.name); });

// A cache.db written by the build that kept the rollback journal, its file
// open to others as files were before they were made owner-only: it opens
// with its rows, moves to the write-ahead log, and the log and its index are
// the owner's alone. Another connection, as an older build would open it,
// reads the new rows.
TEST_F(Store, AFileFromTheRollbackJournalBuildKeepsWorking) {
  {
    Peek old(db_path());
    old.exec("CREATE TABLE command_cache (\n    idempotency_key TEXT PRIMARY KEY,\n    command_id TEXT NOT NULL,\n"
             "    status TEXT NOT NULL,\n    result_json TEXT,\n    executed_at TEXT NOT NULL\n);\n"
             "CREATE TABLE command_log (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    command_id TEXT NOT NULL,\n"
             "    action TEXT NOT NULL,\n    company TEXT NOT NULL,\n    status TEXT NOT NULL,\n    error TEXT,\n"
             "    created_at TEXT NOT NULL\n);\n"
             "CREATE TABLE command_inflight (\n    idempotency_key TEXT PRIMARY KEY,\n    command_id TEXT NOT NULL,\n"
             "    run_id TEXT NOT NULL,\n    started_at TEXT NOT NULL\n);");
    old.exec("INSERT INTO command_cache VALUES ('k', 'c1', 'success', '<A/>', '1700000000')");
    old.exec("INSERT INTO command_log (command_id, action, company, status, error, created_at) "
             "VALUES ('c1', 'export', 'Acme', 'success', NULL, '1700000000')");
    old.exec("INSERT INTO command_inflight VALUES ('stuck', 'c0', 'an-earlier-run', '1700000000')");
    EXPECT_EQ(old.rows("PRAGMA journal_mode"), (std::vector<Row>{{"delete"}}));
  }
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(cached(*store, "k")->result, "<A/>");
    EXPECT_EQ(mark_of(*store, "stuck")->run_id, "an-earlier-run");
    EXPECT_TRUE(succeed(*store, "k2", "c2", "<B/>"));
    EXPECT_EQ(Peek(db_path()).rows("PRAGMA journal_mode"), (std::vector<Row>{{"wal"}}));
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path file = fs::path{db_path()}.concat(suffix);
      ASSERT_TRUE(fs::exists(file)) << suffix;
      EXPECT_TRUE(test::private_file(file)) << suffix;
    }
  }
  Peek later(db_path());
  EXPECT_EQ(later.rows("SELECT idempotency_key, result_json FROM command_cache ORDER BY idempotency_key"),
            (std::vector<Row>{{"k", "<A/>"}, {"k2", "<B/>"}}));
  EXPECT_EQ(later.rows("SELECT id, command_id FROM command_log ORDER BY id"),
            (std::vector<Row>{{"1", "c1"}, {"2", "c2"}}));
}

TEST_F(Store, ANewFileAndItsLogAreTheOwnersAlone) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(succeed(*store, "k", "c1", "<A/>"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = fs::path{db_path()}.concat(suffix);
    ASSERT_TRUE(fs::exists(file)) << suffix;
    EXPECT_TRUE(test::private_file(file)) << suffix;
  }
  EXPECT_TRUE(test::private_file(tmp_.path() / MARK_FILE));
}

// A mark file that is short and holds something else (cut off, or written by
// anything but the store) is grown to its size and holds no mark; the next
// mark goes into it.
TEST_F(Store, AShortForeignMarkFileIsGrownAndUsed) {
  ASSERT_TRUE(platform::write_private_file(tmp_.path() / MARK_FILE, "not a mark"));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(fs::file_size(tmp_.path() / MARK_FILE), MarkSlot::SIZE);
  EXPECT_FALSE(mark_of(*store, "k"));
  EXPECT_EQ(answered(store->claim("k", command("c1"))), "guarded");
  ASSERT_TRUE(mark_in_file(tmp_.path()));
  EXPECT_EQ(mark_in_file(tmp_.path())->key, "k");
  EXPECT_TRUE(Peek(db_path()).rows("SELECT * FROM command_inflight").empty());
}

// What someone may do to the mark file while a mark is in it (a mapped file
// ended the process with SIGBUS at the next store after the first): the
// mark still counts and clears, and the next one is in a whole file at the
// path, where the start after a kill finds it. Windows refuses the last two
// while the store holds the file.
struct MarkFileChange {
  const char* name;
  std::function<void(const fs::path& file, std::error_code& ec)> change;
  bool takes_the_file_away;  // which Windows refuses
  friend void PrintTo(const MarkFileChange& c, std::ostream* os) { *os << c.name; }
};

const MarkFileChange k_mark_file_changes[] = {
    {"cut_to_nothing", [](const fs::path& f, std::error_code& ec) { fs::resize_file(f, 0, ec); }, false},
    {"removed", [](const fs::path& f, std::error_code& ec) { fs::remove(f, ec); }, true},
    {"replaced",
     [](const fs::path& f, std::error_code& ec) {
       const fs::path other = fs::path{f}.concat(".new");
       ASSERT_TRUE(platform::write_private_file(other, "another file"));
       fs::rename(other, f, ec);
     },
     true},
};

class MarkFileChanged : public Store, public ::testing::WithParamInterface<MarkFileChange> {};

TEST_P(MarkFileChanged, TheStoreGoesOnAndTheNextMarkIsWhereTheNextStartLooks) {
  const fs::path file = tmp_.path() / MARK_FILE;
  auto store = open();
  ASSERT_TRUE(store);
  const Claim first = store->claim("k1", command("c1"));
  ASSERT_EQ(mark_in_file(tmp_.path())->key, "k1");

  std::error_code ec;
  GetParam().change(file, ec);
#ifdef _WIN32
  const bool refused = GetParam().takes_the_file_away;
#else
  const bool refused = false;
#endif
  EXPECT_EQ(static_cast<bool>(ec), refused) << ec.message();

  EXPECT_EQ(mark_of(*store, "k1")->command_id, "c1");
  EXPECT_TRUE(store->settle(first, success("<A/>")));
  EXPECT_FALSE(mark_of(*store, "k1"));
  EXPECT_EQ(answered(store->claim("k2", command("c2"))), "guarded");
  ASSERT_TRUE(mark_in_file(tmp_.path()));
  EXPECT_EQ(mark_in_file(tmp_.path())->key, "k2");
  EXPECT_EQ(fs::file_size(file), MarkSlot::SIZE);
  EXPECT_TRUE(test::private_file(file));
  EXPECT_TRUE(Peek(db_path()).rows("SELECT * FROM command_inflight").empty());
  if (GetParam().takes_the_file_away && !refused) {
    EXPECT_THAT(log_text(), ::testing::HasSubstr("WARN vemra_tally::queue: " + utf8_of(file) +
                                                 " was removed or replaced while the connector ran; made it again\n"));
  }

  const std::string run = store->run_id();
  store.reset();  // killed while Tally runs k2
  auto next = open();
  ASSERT_TRUE(next);
  EXPECT_EQ(Peek(db_path()).rows("SELECT idempotency_key, command_id, run_id FROM command_inflight"),
            (std::vector<Row>{{"k2", "c2", run}}));
  EXPECT_FALSE(mark_in_file(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkFileChanged, ::testing::ValuesIn(k_mark_file_changes),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk with no room left, shown by a cap on file sizes (Linux only): each
// write to the mark file fails as the file system says, and the store goes
// on. The outcome cannot be recorded either, so the mark stays: this run
// answers its key "outcome unknown", and the next start keeps it as such
// rather than have it run twice. A mark that fits nowhere leaves the claim
// unguarded (logged), and the command runs anyway, as with any mark that
// cannot be written. With room again, marks go into the file again. (The cap
// fails the log file's writes too, so the warnings are not read here; the
// next case shows one.)
TEST_F(Store, AFullDiskFailsMarkFileWritesWithoutEndingTheProcess) {
  auto store = open();
  ASSERT_TRUE(store);
  const Claim first = store->claim("k1", command("c1"));
  ASSERT_EQ(answered(first), "guarded");
  {
    auto cap = probes::FileSizeLimit::apply(1);
    if (!cap) GTEST_SKIP() << cap.error().message();
    EXPECT_FALSE(store->settle(first, k_not_reached));
    EXPECT_EQ(mark_of(*store, "k1")->command_id, "c1");
    EXPECT_EQ(answered(store->claim("k1", command("c1b"))), "unknown");
    EXPECT_EQ(answered(store->claim("k2", command("c2"))), "unguarded");
  }
  EXPECT_FALSE(mark_of(*store, "k2"));
  const std::string run = store->run_id();
  store.reset();

  auto next = open();
  ASSERT_TRUE(next);
  EXPECT_EQ(mark_of(*next, "k1")->run_id, run);
  EXPECT_FALSE(mark_of(*next, "k2"));
  EXPECT_EQ(answered(next->claim("k3", command("c3"))), "guarded");
  EXPECT_EQ(mark_in_file(tmp_.path())->key, "k3");
}

// The mark file removed and a folder put in its place (Linux; Windows
// refuses to remove it while the store holds it): the file cannot be made
// again, so the mark goes into the table with a warning. Once the path is
// free the file is made again at the next mark.
TEST_F(Store, AMarkFileThatCannotBeMadeAgainSendsTheMarkToTheTable) {
#ifdef _WIN32
  GTEST_SKIP() << "a file held open cannot be removed";
#endif
  const fs::path file = tmp_.path() / MARK_FILE;
  auto store = open();
  ASSERT_TRUE(store);
  fs::remove(file);
  fs::create_directory(file);
  const Claim first = store->claim("k1", command("c1"));
  ASSERT_EQ(answered(first), "guarded");
  const std::string warn = "WARN vemra_tally::queue: ";
  EXPECT_THAT(log_text(), ::testing::HasSubstr(warn + "could not write the in-progress mark of key k1 to " +
                                               utf8_of(file) + ", putting it in cache.db: the file was removed or "
                                               "replaced, and making it again failed: Is a directory\n"));
  EXPECT_EQ(Peek(db_path()).rows("SELECT idempotency_key FROM command_inflight"), (std::vector<Row>{{"k1"}}));
  ASSERT_TRUE(store->settle(first, k_not_reached));
  EXPECT_FALSE(mark_of(*store, "k1"));

  fs::remove(file);
  EXPECT_EQ(answered(store->claim("k2", command("c2"))), "guarded");
  EXPECT_EQ(mark_in_file(tmp_.path())->key, "k2");
  EXPECT_TRUE(test::private_file(file));
  EXPECT_TRUE(Peek(db_path()).rows("SELECT * FROM command_inflight").empty());
}

// The mark file takes one mark that fits it; a key too long for it, or a
// folder where the file should be, puts the marks in the table, which
// works as before (the latter with a warning).
TEST_F(Store, MarksTheFileCannotTakeGoToTheTable) {
  const std::string long_key(MarkSlot::SIZE, 'k');
  {
    auto store = open();
    ASSERT_TRUE(store);
    const Claim claim = store->claim(long_key, command("c1"));
    ASSERT_EQ(answered(claim), "guarded");
    EXPECT_FALSE(mark_in_file(tmp_.path()));
    EXPECT_EQ(Peek(db_path()).rows("SELECT command_id FROM command_inflight"), (std::vector<Row>{{"c1"}}));
    ASSERT_TRUE(store->settle(claim, success("<A/>")));
    EXPECT_FALSE(mark_of(*store, long_key));
  }
  fs::remove(tmp_.path() / MARK_FILE);
  fs::create_directory(tmp_.path() / MARK_FILE);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("WARN vemra_tally::queue: could not open " +
                                               utf8_of(tmp_.path() / MARK_FILE) +
                                               ", keeping in-progress marks in cache.db (slower): "));
  const Claim claim = store->claim("k", command("c2"));
  ASSERT_EQ(answered(claim), "guarded");
  EXPECT_EQ(Peek(db_path()).rows("SELECT command_id FROM command_inflight"), (std::vector<Row>{{"c2"}}));
  ASSERT_TRUE(store->settle(claim, k_not_reached));
  EXPECT_FALSE(mark_of(*store, "k"));
}

// A large cached answer passes through the write-ahead log; once it is
// checkpointed, the log is cut back instead of keeping its size for good.
TEST_F(Store, TheLogShrinksAfterALargeAnswer) {
  auto store = open();
  ASSERT_TRUE(store);
  const fs::path wal = fs::path{db_path()}.concat("-wal");
  ASSERT_TRUE(succeed(*store, "big", "c1", std::string(24u << 20, 'x')));
  EXPECT_GT(fs::file_size(wal), 24u << 20);
  // Small commands afterwards: the log is checkpointed and starts over.
  for (int i = 0; i < 20; ++i) {
    const Claim claim = store->claim(std::nullopt, command(std::string{"c"}.append(std::to_string(i))));
    ASSERT_TRUE(store->settle(claim, k_not_reached));
  }
  EXPECT_LE(fs::file_size(wal), 8u << 20);
  EXPECT_EQ(cached(*store, "big")->result->size(), 24u << 20);
}

// A write of a settle that fails on its own is reported and logged; the
// other writes are kept: the answer is cached, so the mark is cleared.
TEST_F(Store, ASettleKeepsTheWritesThatWorked) {
  auto store = open();
  ASSERT_TRUE(store);
  Peek(db_path()).exec("ALTER TABLE command_log RENAME TO hidden_log");
  const Status settled = succeed(*store, "hidden-k", "hidden-c1", "<A/>");
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().message(), "no such table: command_log");
  EXPECT_THAT(log_text(), ::testing::HasSubstr("WARN vemra_tally::queue: could not write the command log row for "
                                               "command hidden-c1: no such table: command_log\n"));
  EXPECT_EQ(cached(*store, "hidden-k")->result, "<A/>");
  EXPECT_FALSE(mark_of(*store, "hidden-k"));
  EXPECT_FALSE(mark_in_file(tmp_.path()));
}

// A settle whose n-th disk write fails, as on a disk full for a moment: the
// files as they then are on disk, opened by the next run as after a crash,
// hold all of the outcome or none of it (the mark then stays), and the
// settle reports success only when all of it is there. The store goes on
// working once the disk does. The result is larger than SQLite's page cache,
// so that writes start before the commit: a failure there undoes the
// transaction while it runs, and its later writes must not then commit on
// their own.
TEST_F(Store, ASettleCutOffAtAnyWriteLeavesAllOrNothing) {
  const std::string big(3 << 20, 'x');
  bool whole = false;
  for (std::size_t cut = 1; cut <= 100000 && !whole; cut += 1 + cut / 3) {
    SCOPED_TRACE("failed write " + std::to_string(cut));
    test::SqliteWatch watch;
    test::TempDir dir;
    test::TempDir after;
    {
      auto opened = CommandStore::open(dir.path(), [] { return NOW; });
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      auto& store = *opened.value();
      const Claim claim = store.claim("k", command("c1"));
      ASSERT_EQ(answered(claim), "guarded");
      watch.fail_write(cut);
      const Status settled = store.settle(claim, success(big));
      watch.fail_write(0);
      whole = settled.ok();
      for (const char* name : {"cache.db", "cache.db-wal", MARK_FILE}) {
        if (fs::exists(dir.path() / name)) fs::copy_file(dir.path() / name, after.path() / name);
      }
      EXPECT_TRUE(store.settle(store.claim(std::nullopt, command("c2")), k_not_reached));
    }
    auto next = CommandStore::open(after.path(), [] { return NOW; });
    ASSERT_TRUE(next.ok()) << next.error().message();
    const bool has_cache = cached(*next.value(), "k").has_value();
    const bool has_mark = mark_of(*next.value(), "k").has_value();
    const auto logs = Peek(after.path() / "cache.db").rows("SELECT command_id FROM command_log");
    EXPECT_EQ(has_cache, whole);
    EXPECT_EQ(has_mark, !whole);
    EXPECT_EQ(logs, whole ? std::vector<Row>{{"c1"}} : std::vector<Row>{});
  }
  EXPECT_TRUE(whole) << "the group never got through";
}

struct BadFile {
  const char* name;
  std::function<void(const fs::path& dir)> setup;
  std::string step;
  std::string detail;
};

class OpenFails : public Store, public ::testing::WithParamInterface<BadFile> {};

TEST_P(OpenFails, NamesTheStepAndSqlitesError) {
  GetParam().setup(tmp_.path());
  const auto r = CommandStore::open(tmp_.path() / "sub", [] { return NOW; }, std::chrono::milliseconds{50});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, GetParam().step);
  EXPECT_EQ(r.error().detail, GetParam().detail);
  EXPECT_EQ(r.error().message(), GetParam().step + ": " + GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(
        BadFile{"not_a_database",
                [](const fs::path& d) {
                  fs::create_directory(d / "sub");
                  test::write_file(d / "sub" / "cache.db", std::string(4096, 'x'));
                },
                "open SQLite cache.db", "file is not a database"},
        BadFile{"missing_directory", [](const fs::path&) {}, "open SQLite cache.db", "unable to open database file"},
        BadFile{"directory_in_the_way",
                [](const fs::path& d) { fs::create_directories(d / "sub" / "cache.db"); },
                "open SQLite cache.db", "unable to open database file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, TablesThatCannotBeCreatedNameTheirStep) {
  {
    Peek create(db_path());  // an empty database file, held locked by another connection
    create.exec("CREATE TABLE other (x)");
    create.exec("BEGIN EXCLUSIVE");
    const auto r = CommandStore::open(tmp_.path(), [] { return NOW; }, std::chrono::milliseconds{50});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, "create cache tables");
    EXPECT_EQ(r.error().detail, "database is locked");
    create.exec("ROLLBACK");
  }
}

}  // namespace
}  // namespace vemra::store
