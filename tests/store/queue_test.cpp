// The command store against real SQLite files, inspected through a second
// connection.
#include "store/queue.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_support.hpp"

namespace vemra::store {
namespace {

namespace fs = std::filesystem;
using test::Peek;
using test::Row;

// A fixed time in whole seconds, so ages and expected column texts can be computed exactly instead
// of depending on the real clock.
constexpr std::int64_t NOW = 1'700'000'000;
constexpr std::int64_t DAY = 24 * 60 * 60;

// Each test gets its own directory and clock. Stores are locals of the test bodies, so they are
// gone before the fixture whose now_ their clock reads.
class Store : public ::testing::Test {
 protected:
  // Installs the logger before the code under test first logs.
  static void SetUpTestSuite() { test::captured_log(); }
  static std::string log_text() { return test::captured_log(); }

  // A failed open is recorded as a test failure and gives nullptr, so a caller that goes on to use
  // the store should assert on the pointer first.
  std::unique_ptr<CommandStore> open(std::chrono::milliseconds busy = std::chrono::milliseconds{5000}) {
    // The clock captures the fixture and not a time, so assigning now_ changes what an already
    // open store sees on its next call.
    auto r = CommandStore::open(tmp_.path(), [this] { return now_; }, busy);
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

TEST_F(Store, OpenCreatesBothTablesExactlyAndLogs) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("INFO vemra_tally::queue: opened idempotency cache at " +
                                               db_path().string() + "\n"));
  Peek peek(db_path());
  // name, declared type, not null, primary key
  const std::vector<Row> cache = {{"idempotency_key", "TEXT", "0", "1"},
                                  {"command_id", "TEXT", "1", "0"},
                                  {"status", "TEXT", "1", "0"},
                                  {"result_json", "TEXT", "0", "0"},
                                  {"executed_at", "TEXT", "1", "0"}};
  // The name notnull is quoted because NOTNULL is an SQLite operator. The key column shows "0"
  // there since SQLite does not imply NOT NULL for a TEXT primary key; pk is the column's place in
  // the key, with 0 for none.
  EXPECT_EQ(peek.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('command_cache')"), cache);
  const std::vector<Row> log = {{"id", "INTEGER", "0", "1"},     {"command_id", "TEXT", "1", "0"},
                                {"action", "TEXT", "1", "0"},    {"company", "TEXT", "1", "0"},
                                {"status", "TEXT", "1", "0"},    {"error", "TEXT", "0", "0"},
                                {"created_at", "TEXT", "1", "0"}};
  EXPECT_EQ(peek.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('command_log')"), log);
  // The column listing does not show AUTOINCREMENT, so the stored CREATE text is searched. The
  // keyword keeps ids from being reused after the newest rows are deleted.
  EXPECT_THAT(peek.rows("SELECT sql FROM sqlite_master WHERE name = 'command_log'")[0][0].value_or(""),
              ::testing::HasSubstr("AUTOINCREMENT"));
  // Only the tables and the primary key's automatic index.
  EXPECT_EQ(peek.rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            (std::vector<Row>{{"table", "command_cache"}, {"table", "command_log"},
                              {"index", "sqlite_autoindex_command_cache_1"}, {"table", "sqlite_sequence"}}));
}

TEST_F(Store, ReopeningKeepsRows) {
  // The temporary store is destroyed at the end of this statement, so the next open meets a closed
  // database whose tables already exist and must be left alone.
  open()->store_result("k", "c1", "success", "<A/>");
  auto again = open();
  ASSERT_TRUE(again);
  const auto hit = again->lookup("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->result, "<A/>");
}

TEST_F(Store, StoreResultReplacesTheRowWhole) {
  auto store = open();
  store->store_result("k", "c1", "success", "first");
  now_ = NOW + 5;
  // Storing no result must overwrite "first" with NULL. An upsert that skipped absent values would
  // keep the old text beside the new command id.
  store->store_result("k", "c2", "success", std::nullopt);
  Peek peek(db_path());
  EXPECT_EQ(peek.rows("SELECT * FROM command_cache"),
            (std::vector<Row>{{"k", "c2", "success", std::nullopt, std::to_string(NOW + 5)}}));
}

TEST_F(Store, LookupGivesWhatWasStored) {
  auto store = open();
  EXPECT_FALSE(store->lookup("never"));
  store->store_result("k", "c1", "success", "<R>\xC3\xA9</R>");
  // An empty string is an ordinary key, not a sign that there is none.
  store->store_result("", "c0", "success", "empty key");
  store->store_result("null", "c2", "success", std::nullopt);

  const auto hit = store->lookup("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->command_id, "c1");
  EXPECT_EQ(hit->status, "success");
  EXPECT_EQ(hit->result, "<R>\xC3\xA9</R>");
  EXPECT_EQ(store->lookup("")->command_id, "c0");
  const auto null_hit = store->lookup("null");
  ASSERT_TRUE(null_hit);
  // A stored NULL is still a hit: the outer optional is set and only its result is empty. A miss
  // leaves the outer one empty.
  EXPECT_EQ(null_hit->result, std::nullopt);
  EXPECT_FALSE(store->lookup("K"));  // keys are exact
}

// TEXT columns keep blobs as blobs, so these rows hold a status and a result that are not text.
// Both have to read as a miss, even X'41', whose byte is the letter A.
TEST_F(Store, LookupOfAValueOfAnotherTypeGivesNothing) {
  auto store = open();
  Peek peek(db_path());
  peek.exec("INSERT INTO command_cache VALUES ('blob', 'c', X'00', NULL, '1')");
  peek.exec("INSERT INTO command_cache VALUES ('blob_result', 'c', 'success', X'41', '1')");
  EXPECT_FALSE(store->lookup("blob"));
  EXPECT_FALSE(store->lookup("blob_result"));
}

TEST_F(Store, LogCommandAppendsRowsWithIncreasingIds) {
  auto store = open();
  store->log_command("c1", "export", "Acme", "success", std::nullopt);
  now_ = NOW + 1;
  store->log_command("c2", "import", "", "error", "HTTP call to Tally failed: x");
  Peek peek(db_path());
  // The empty company comes back as "" while the absent error is NULL, so the two stay distinct in
  // the table.
  EXPECT_EQ(peek.rows("SELECT * FROM command_log ORDER BY id"),
            (std::vector<Row>{{"1", "c1", "export", "Acme", "success", std::nullopt, std::to_string(NOW)},
                              {"2", "c2", "import", "", "error", "HTTP call to Tally failed: x", std::to_string(NOW + 1)}}));
}

// Rows and their times relative to the purge; hand-edited times are read as
// SQLite's CAST to INTEGER reads them.
struct Aged {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Spliced into an SQL literal without escaping, so it must not contain a single quote.
  std::string written_at;
  bool survives;
};

// Takes the parameter through WithParamInterface because Store already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class Purge : public Store, public ::testing::WithParamInterface<Aged> {};

TEST_P(Purge, RemovesRowsOlderThanThirtyDaysInBothTables) {
  auto store = open();
  Peek peek(db_path());
  const auto& c = GetParam();
  // Inserted through the second connection because the store stamps its own rows from the clock
  // and could not produce texts such as "yesterday".
  peek.exec("INSERT INTO command_cache VALUES ('k', 'c', 'success', 'r', '" + c.written_at + "')");
  peek.exec("INSERT INTO command_log (command_id, action, company, status, error, created_at) "
            "VALUES ('c', 'a', 'b', 'success', NULL, '" + c.written_at + "')");
  store->purge_expired();
  EXPECT_EQ(peek.rows("SELECT count(*) FROM command_cache")[0][0], c.survives ? "1" : "0");
  EXPECT_EQ(peek.rows("SELECT count(*) FROM command_log")[0][0], c.survives ? "1" : "0");
}

// The cutoff is 1700000000 - 30 * 86400 = 1697408000. A row at exactly that second stays and one
// at 1697407999 goes. "yesterday" and "" cast to 0 and so count as very old; compared as text,
// "yesterday" would sort after the cutoff and stay.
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
  // Moves the clock back after opening, so the following rows are stamped 31 days before the purge
  // and the next pair 29 days before it.
  now_ = NOW - 31 * DAY;
  store->store_result("old", "c1", "success", "r");
  store->log_command("c1", "a", "b", "success", std::nullopt);
  now_ = NOW - 29 * DAY;
  store->store_result("recent", "c2", "success", "r");
  store->log_command("c2", "a", "b", "success", std::nullopt);
  now_ = NOW;
  store->purge_expired();
  EXPECT_FALSE(store->lookup("old"));
  EXPECT_TRUE(store->lookup("recent"));
  Peek peek(db_path());
  EXPECT_EQ(peek.rows("SELECT command_id FROM command_log"), (std::vector<Row>{{"c2"}}));
}

// Another process holding the database longer than the busy timeout: writes
// are dropped, the lookup misses, nothing is thrown or reported.
TEST_F(Store, LockedDatabaseIsIgnored) {
  // Blocked calls may each wait out the busy timeout, so a short one keeps the test quick.
  auto store = open(std::chrono::milliseconds{50});
  store->store_result("k", "c1", "success", "r");
  {
    Peek locker(db_path());
    // EXCLUSIVE shuts out readers as well, which is why "k" misses although its row exists.
    // IMMEDIATE would still let the lookup read it.
    locker.exec("BEGIN EXCLUSIVE");
    store->store_result("k2", "c2", "success", "r");
    store->log_command("c2", "a", "b", "success", std::nullopt);
    EXPECT_FALSE(store->lookup("k"));
    store->purge_expired();
    locker.exec("ROLLBACK");
  }
  // Once the lock is gone the same store works again. "k" is found, while the write of "k2" and
  // the log row were dropped rather than kept for a later retry.
  EXPECT_TRUE(store->lookup("k"));
  EXPECT_FALSE(store->lookup("k2"));
  Peek peek(db_path());
  EXPECT_EQ(peek.rows("SELECT count(*) FROM command_log")[0][0], "0");
}

struct BadFile {
  const char* name;
  // Receives the temporary directory itself, while the test opens "sub" inside it, so a case
  // decides whether that directory exists at all.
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
  // The message joins both parts, for example "open SQLite cache.db: unable to open database
  // file".
  EXPECT_EQ(r.error().message(), GetParam().step + ": " + GetParam().detail);
}

// SQLite creates a missing database file but not its parent directory, so the case with an empty
// setup fails as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(
        BadFile{"not_a_database",
                [](const fs::path& d) {
                  fs::create_directory(d / "sub");
                  // The file needs wrong content, since SQLite takes an empty file as a new
                  // database.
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
    // Writes a real database without the store's tables, so the open has to create them and runs
    // into the lock.
    create.exec("CREATE TABLE other (x)");
    create.exec("BEGIN EXCLUSIVE");
    const auto r = CommandStore::open(tmp_.path(), [] { return NOW; }, std::chrono::milliseconds{50});
    ASSERT_FALSE(r.ok());
    // The lock must be reported under the table step, not the open step, so the two kinds of
    // failure can be told apart.
    EXPECT_EQ(r.error().step, "create cache tables");
    EXPECT_EQ(r.error().detail, "database is locked");
    create.exec("ROLLBACK");
  }
}

}  // namespace
}  // namespace vemra::store
