// cache.db through the SQLite C API: one connection, opened without SQLite's
// own locking because the handle's mutex serialises every use, writing
// ahead to cache.db-wal with a sync at every commit.
#include "store/command_store.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/hex.hpp"
#include "core/utf8_path.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"

namespace vemra::store {
namespace {

constexpr const char* CREATE_TABLES =
    "CREATE TABLE IF NOT EXISTS command_cache (\n"
    "    idempotency_key TEXT PRIMARY KEY,\n"
    "    command_id TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    result_json TEXT,\n"
    "    executed_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS command_log (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    command_id TEXT NOT NULL,\n"
    "    action TEXT NOT NULL,\n"
    "    company TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    error TEXT,\n"
    "    created_at TEXT NOT NULL\n"
    ");";

// Beside the cache: a keyed command handed to Tally whose result is not
// cached yet. Created on its own so that an older cache.db that cannot be
// written (read-only) still opens; the marks then fail one by one. Without
// a rowid the rows live in the key's own tree: writing or clearing a mark
// changes one page, not a table page and an index page (a table from an
// older build keeps its shape and works the same).
constexpr const char* CREATE_INFLIGHT =
    "CREATE TABLE IF NOT EXISTS command_inflight (\n"
    "    idempotency_key TEXT PRIMARY KEY,\n"
    "    command_id TEXT NOT NULL,\n"
    "    run_id TEXT NOT NULL,\n"
    "    started_at TEXT NOT NULL\n"
    ") WITHOUT ROWID;";

// The result's type only: a text result is then read straight into the
// string returned, without SQLite holding a copy of it first.
constexpr const char* LOOKUP =
    "SELECT command_id, status, typeof(result_json), rowid FROM command_cache WHERE idempotency_key = ?1";

constexpr const char* STORE_RESULT =
    "INSERT OR REPLACE INTO command_cache (idempotency_key, command_id, status, result_json, executed_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr const char* LOG_COMMAND =
    "INSERT INTO command_log (command_id, action, company, status, error, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr const char* INFLIGHT =
    "SELECT command_id, run_id, started_at FROM command_inflight WHERE idempotency_key = ?1";

constexpr const char* MARK_INFLIGHT =
    "INSERT OR REPLACE INTO command_inflight (idempotency_key, command_id, run_id, started_at)\n"
    "VALUES (?1, ?2, ?3, ?4)";

constexpr const char* CLEAR_INFLIGHT = "DELETE FROM command_inflight WHERE idempotency_key = ?1";

// The write-ahead log lets one synced append commit a transaction (the
// rollback journal needs several syncs and a delete), and lets readers go on
// while a write is in progress. FULL syncs the log at every commit, so a row
// is on disk when its commit returns; NORMAL would leave the last commits to
// the next checkpoint, and a power cut could lose a result already sent.
//
// SQLite's normal locking is kept: each transaction takes and releases its
// locks on cache.db-shm. PRAGMA locking_mode=EXCLUSIVE would spare those
// calls, but it holds the database for the connection's whole life: while
// the connector runs, anyone else opening cache.db (a person with the sqlite3
// tool, a test reading what was stored) would be refused with "database is
// locked".
constexpr const char* JOURNAL_MODE = "PRAGMA journal_mode=WAL";
constexpr const char* SYNCHRONOUS = "PRAGMA synchronous=FULL";

// The log grows to hold the largest transaction (a cached answer of a
// hundred megabytes makes it that big) and is reused, not shrunk, after each
// checkpoint; past this size it is cut back when it starts over.
constexpr const char* WAL_SIZE_LIMIT = "PRAGMA journal_size_limit=8388608";

// The in-progress mark is committed without a sync of its own: written to
// the log file, it survives the connector being killed or crashing while
// Tally runs the command, and the outcome's synced commit makes it (with
// everything before it) durable. Syncing it too would cost a second sync for
// every keyed command to cover only a power cut during Tally's own run.
constexpr const char* SYNCHRONOUS_LAZY = "PRAGMA synchronous=NORMAL";

// IMMEDIATE takes the write lock at the start, so a busy database fails the
// whole group at once rather than at its first write.
constexpr const char* BEGIN = "BEGIN IMMEDIATE";
// Reads first: a cache hit never waits for the write lock, and a lookup is
// not refused while another process writes.
constexpr const char* BEGIN_DEFERRED = "BEGIN";
constexpr const char* COMMIT = "COMMIT";
constexpr const char* ROLLBACK = "ROLLBACK";

// The statements every command uses, in the order of CommandStore::Sql.
constexpr std::array<const char*, detail::SQL_COUNT> KEPT_SQL{
    LOOKUP, STORE_RESULT, LOG_COMMAND, INFLIGHT, MARK_INFLIGHT, CLEAR_INFLIGHT,
    BEGIN,  BEGIN_DEFERRED, COMMIT,    ROLLBACK,    SYNCHRONOUS, SYNCHRONOUS_LAZY};

// CAST keeps the leading integer of the text (see purge_expired in the header).
constexpr const char* PURGE_CACHE = "DELETE FROM command_cache WHERE CAST(executed_at AS INTEGER) < ?1";
constexpr const char* PURGE_LOG = "DELETE FROM command_log WHERE CAST(created_at AS INTEGER) < ?1";
constexpr const char* PURGE_INFLIGHT = "DELETE FROM command_inflight WHERE CAST(started_at AS INTEGER) < ?1";

}  // namespace

namespace detail {

// One use of a prepared statement. A statement of its own is finalised on
// scope exit; one of the store's kept statements is reset and its bindings
// cleared instead, which ends its read transaction and lets go of the
// caller's bytes, ready for the next use. The first failure (of the prepare,
// a bind or the step) is kept with SQLite's text, read at once because the
// connection's next call replaces it.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db), owned_(true) {
    check(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr));
  }
  // `kept` is null when it could not be prepared; `failure` then says why.
  Statement(sqlite3* db, sqlite3_stmt* kept, std::optional<Error> failure)
      : db_(db), stmt_(kept), owned_(false), failure_(std::move(failure)) {}
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Text is bound without a copy: the caller's bytes outlive this use.
  Statement& text(int index, std::optional<std::string_view> value) {
    if (failure_) return *this;
    // An empty view may have no data pointer, which SQLite would take for NULL.
    const char* data = value && value->data() != nullptr ? value->data() : "";
    check(value ? sqlite3_bind_text64(stmt_, index, data, value->size(), SQLITE_STATIC, SQLITE_UTF8)
                : sqlite3_bind_null(stmt_, index));
    return *this;
  }
  Statement& integer(int index, std::int64_t value) {
    if (!failure_) check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }

  enum class Step { Row, Done };
  // Steps once: a row to read, the end of the statement, or the failure.
  Result<Step> step() {
    if (failure_) return *failure_;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    check(rc);
    return *failure_;
  }
  // Runs a statement that returns no rows.
  Status run() {
    auto r = step();
    if (!r) return r.error();
    return Unit{};
  }

  std::optional<std::string> column_text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t column_integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK && !failure_) failure_ = Error{sqlite3_errmsg(db_)};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_;
  std::optional<Error> failure_;
};

}  // namespace detail

namespace {

using detail::Sql;
using detail::Statement;

// 128 random bits in hex: tells this process's in-progress marks from those
// a killed one left behind.
std::string new_run_id() {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = rd();
    for (std::size_t b = 0; b < 4; ++b) bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return hex_encode(bytes);
}

// Logs a failed store operation with SQLite's text; the command goes on.
template <typename... Args>
bool logged(const Status& status, fmt::format_string<Args...> what, Args&&... args) {
  if (status) return true;
  log::warn(log::TARGET_QUEUE, "{}: {}", fmt::format(what, std::forward<Args>(args)...), status.error().message());
  return false;
}

// The value of a read, or nothing (logged) when it failed.
template <typename T, typename... Args>
std::optional<T> found(Result<std::optional<T>> result, fmt::format_string<Args...> what, Args&&... args) {
  if (result) return std::move(result).value();
  log::warn(log::TARGET_QUEUE, "{}: {}", fmt::format(what, std::forward<Args>(args)...), result.error().message());
  return std::nullopt;
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<CommandStore>, OpenError> CommandStore::open(const std::filesystem::path& dir, Clock clock,
                                                                    std::chrono::milliseconds busy_timeout,
                                                                    Access access) {
  const std::filesystem::path path = dir / "cache.db";
  // The cache holds the company's accounts as Tally returned them: a new file
  // is created owner-only before SQLite opens it (SQLite gives its journal
  // the same mode). An existing file keeps its mode; if this fails, SQLite's
  // own open reports the reason.
  (void)platform::create_private_file(path);
  // The write-ahead log and its index are made the same way: where SQLite
  // does not copy the database's mode to them (Windows, whose new files take
  // the folder's access list), they keep this one. An empty pair is what
  // SQLite itself starts from.
  if (access == Access::ReadWrite) {
    for (const char* suffix : {"-wal", "-shm"}) (void)platform::create_private_file(std::filesystem::path{path}.concat(suffix));
  }
  sqlite3* db = nullptr;
  const int mode = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(utf8_of(path).c_str(), &db, mode | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return OpenError{"open SQLite cache.db", std::move(detail)};
  }
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));

  // SQLite reads the file only when the first statement needs it, so a file
  // that is not a database surfaces here. It is still a failure to open the
  // database, and reported as such; other failures are the tables' own.
  if (sqlite3_exec(db, CREATE_TABLES, nullptr, nullptr, nullptr) != SQLITE_OK) {
    const bool not_a_database = sqlite3_errcode(db) == SQLITE_NOTADB;
    std::string detail = sqlite3_errmsg(db);
    sqlite3_close(db);
    return OpenError{not_a_database ? "open SQLite cache.db" : "create cache tables", std::move(detail)};
  }
  // A file that cannot switch (opened read-only, or held by another process
  // past the busy timeout) keeps its rollback journal: every commit is still
  // on disk when it returns, only at the cost of more syncs.
  bool write_ahead = false;
  {
    Statement wal(db, JOURNAL_MODE);
    const auto step = wal.step();
    const auto mode = step && *step == Statement::Step::Row ? wal.column_text(0) : std::nullopt;
    write_ahead = mode == "wal";
    if (!write_ahead) {
      log::warn(log::TARGET_QUEUE, "cache.db keeps its rollback journal: {}",
                step ? "journal mode " + mode.value_or("unknown") : step.error().message());
    }
  }
  (void)sqlite3_exec(db, SYNCHRONOUS, nullptr, nullptr, nullptr);
  (void)sqlite3_exec(db, WAL_SIZE_LIMIT, nullptr, nullptr, nullptr);
  // Without this table keyed commands still run, only without the guard
  // against running twice after a crash; each failed mark is logged.
  if (sqlite3_exec(db, CREATE_INFLIGHT, nullptr, nullptr, nullptr) != SQLITE_OK) {
    log::warn(log::TARGET_QUEUE, "could not create the table of commands in progress: {}", sqlite3_errmsg(db));
  }
  if (access == Access::ReadWrite) {
    // The write-ahead log and its index hold the same rows as the database
    // and stay while the connection is open. On Linux SQLite gives them the
    // database's mode (it sets that mode on the empty files made above),
    // which a file from an older build may not have narrowed; they are made
    // the owner's here when they are not already (narrowing a file SQLite
    // holds open is left out where it is not needed: under wine it widens
    // the access list instead).
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::filesystem::path beside = std::filesystem::path{path}.concat(suffix);
      std::error_code ec;
      if (std::filesystem::exists(beside, ec) && !platform::only_current_user_may_access(beside)) {
        (void)platform::restrict_to_owner(beside);
      }
    }
  }
  log::info(log::TARGET_QUEUE, "opened idempotency cache at {}", utf8_of(path));
  std::unique_ptr<CommandStore> store(new CommandStore(db, std::move(clock), new_run_id(), write_ahead));
  if (access == Access::ReadWrite) store->open_mark_file(dir);
  return store;
}

void CommandStore::open_mark_file(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / MARK_FILE;
  auto file = MarkFile::open(path);
  if (!file) {
    log::warn(log::TARGET_QUEUE, "could not open {}, keeping in-progress marks in cache.db (slower): {}",
              utf8_of(path), file.error().message());
    return;
  }
  mark_file_ = std::move(file).value();
  file_mark_ = mark_file_->found();
  if (!file_mark_) return;
  // An earlier run stopped while Tally ran this command. Its mark joins the
  // others in the table, where it stays until the retention period ends.
  if (Status moved = insert_mark(*file_mark_); !moved) {
    log::warn(log::TARGET_QUEUE, "could not move the in-progress mark of key {} into cache.db, keeping it in {}: {}",
              file_mark_->key, utf8_of(path), moved.error().message());
    return;
  }
  clear_mark_file();
}

// The mark is gone from this store's view either way: its outcome is in
// cache.db. A flag that could not be cleared stays in the file until the
// next mark overwrites it; a start before that moves it into the table, so
// its key is answered "outcome unknown" (or from the cache) rather than run
// again.
void CommandStore::clear_mark_file() {
  if (mark_file_ && file_mark_) {
    if (Status cleared = mark_file_->clear(); !cleared) {
      log::warn(log::TARGET_QUEUE, "could not clear the in-progress mark of key {} in {}: {}", file_mark_->key,
                utf8_of(mark_file_->path()), cleared.error().message());
    }
  }
  file_mark_.reset();
}

CommandStore::~CommandStore() {
  for (sqlite3_stmt* stmt : kept_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Prepared on first use and kept for the connection's life: preparing is a
// good part of a small statement's cost. The two PRAGMA statements are the
// exception: SQLite does a PRAGMA's work while compiling it, so it compiles
// them again at every run and keeping them spares nothing. One that cannot be
// prepared (its table is missing) is tried again at its next use.
Statement CommandStore::use(Sql which) {
  sqlite3_stmt*& stmt = kept_[static_cast<std::size_t>(which)];
  if (stmt == nullptr &&
      sqlite3_prepare_v3(db_, KEPT_SQL[static_cast<std::size_t>(which)], -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    return Statement{db_, nullptr, Error{sqlite3_errmsg(db_)}};
  }
  return Statement{db_, stmt, std::nullopt};
}

void CommandStore::purge_expired() {
  const std::int64_t cutoff = clock_() - RETENTION_SECS;
  // Each delete stands alone: the next runs even when one failed.
  for (const char* sql : {PURGE_CACHE, PURGE_LOG, PURGE_INFLIGHT}) {
    Statement stmt(db_, sql);
    (void)stmt.integer(1, cutoff).run();
  }
}

Result<std::optional<CachedResult>> CommandStore::lookup(std::string_view key) {
  Statement stmt = use(Sql::Lookup);
  const auto step = stmt.text(1, key).step();
  if (!step) return step.error();
  if (*step == Statement::Step::Done) return std::optional<CachedResult>{};
  auto command_id = stmt.column_text(0);
  auto status = stmt.column_text(1);
  const auto type = stmt.column_text(2);
  if (!command_id || !status || (type != "text" && type != "null")) return std::optional<CachedResult>{};
  std::optional<std::string> result;
  if (type == "text") {
    // Read while the statement still holds its read transaction: the same
    // row as the one just found.
    auto text = read_text_value(stmt.column_integer(3));
    if (!text) return text.error();
    result = std::move(text).value();
  }
  return std::optional<CachedResult>{CachedResult{std::move(*command_id), std::move(*status), std::move(result)}};
}

Result<std::string> CommandStore::read_text_value(std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", "command_cache", "result_json", rowid, 0, &blob) != SQLITE_OK) {
    Error error{sqlite3_errmsg(db_)};
    sqlite3_blob_close(blob);
    return error;
  }
  // SQLite copies the value's pages straight into the string.
  const int size = sqlite3_blob_bytes(blob);
  std::string out(static_cast<std::size_t>(size), '\0');
  Result<std::string> value = sqlite3_blob_read(blob, out.data(), size, 0) == SQLITE_OK
                                  ? Result<std::string>{std::move(out)}
                                  : Result<std::string>{Error{sqlite3_errmsg(db_)}};
  sqlite3_blob_close(blob);
  return value;
}

Status CommandStore::store_result(std::string_view key, std::string_view command_id, std::string_view status,
                                  std::optional<std::string_view> result) {
  const std::string now = std::to_string(clock_());
  Statement stmt = use(Sql::StoreResult);
  return stmt.text(1, key).text(2, command_id).text(3, status).text(4, result).text(5, now).run();
}

Status CommandStore::log_command(const LoggedCommand& command, std::string_view status,
                                 std::optional<std::string_view> error) {
  const std::string now = std::to_string(clock_());
  Statement stmt = use(Sql::LogCommand);
  return stmt.text(1, command.command_id)
      .text(2, command.action)
      .text(3, command.company)
      .text(4, status)
      .text(5, error)
      .text(6, now)
      .run();
}

Result<std::optional<InflightMark>> CommandStore::inflight(std::string_view key) {
  if (file_mark_ && file_mark_->key == key) return std::optional<InflightMark>{file_mark_->mark};
  Statement stmt = use(Sql::Inflight);
  const auto step = stmt.text(1, key).step();
  if (!step) return step.error();
  if (*step == Statement::Step::Done) return std::optional<InflightMark>{};
  // Only this store writes the table, always as text; anything else is read
  // as empty text so that a mark is never overlooked.
  return std::optional<InflightMark>{InflightMark{stmt.column_text(0).value_or(""), stmt.column_text(1).value_or(""),
                                                  stmt.column_text(2).value_or("")}};
}

Status CommandStore::put_mark(KeyedMark mark) {
  if (mark_file_free() && MarkSlot::fits(mark)) {
    const Status put = mark_file_->write(mark);
    if (put) {
      file_mark_ = std::move(mark);
      return Unit{};
    }
    // A full disk, say: the table may still take it.
    log::warn(log::TARGET_QUEUE, "could not write the in-progress mark of key {} to {}, putting it in cache.db: {}",
              mark.key, utf8_of(mark_file_->path()), put.error().message());
  }
  return insert_mark(mark);
}

Status CommandStore::insert_mark(const KeyedMark& mark) {
  Statement stmt = use(Sql::MarkInflight);
  return stmt.text(1, mark.key)
      .text(2, mark.mark.command_id)
      .text(3, mark.mark.run_id)
      .text(4, mark.mark.started_at)
      .run();
}

Status CommandStore::delete_mark(std::string_view key) {
  Statement stmt = use(Sql::ClearInflight);
  return stmt.text(1, key).run();
}

KeyedStep keyed_step(bool cached, const std::optional<InflightMark>& mark, std::string_view run_id) {
  if (cached) return KeyedStep::AnswerCached;
  if (!mark) return KeyedStep::Post;
  return mark->run_id == run_id ? KeyedStep::UnknownUnrecorded : KeyedStep::UnknownAfterStop;
}

Claim CommandStore::claim(std::optional<std::string_view> key, LoggedCommand command) {
  if (!key) return Claim{std::nullopt, std::move(command), Claimed{false}};
  std::string owned_key{*key};
  // A mark that goes into the table is committed without a sync of its own,
  // and FULL is back for every later commit whatever happened. The level
  // cannot change inside a transaction, so it is set around the claim; one
  // whose mark goes into the mark file leaves the transaction a read. Only
  // with the write-ahead log: a rollback journal that skips syncs can leave
  // a corrupt database after a power cut, not just an older one.
  const bool lazy = write_ahead_ && !mark_file_free();
  if (lazy) (void)use(Sql::SyncLazy).run();
  ClaimAnswer answer = claim_key(owned_key, command);
  if (lazy) (void)use(Sql::SyncFull).run();
  return Claim{std::move(owned_key), std::move(command), std::move(answer)};
}

// One transaction for the reads and the mark spares the file locking of
// each.
ClaimAnswer CommandStore::claim_key(const std::string& key, const LoggedCommand& command) {
  if (Status begun = use(Sql::BeginDeferred).run(); !begun) {
    log::warn(log::TARGET_QUEUE, "could not read the store for key {}, running the command: {}", key,
              begun.error().message());
    return Claimed{false};
  }
  std::optional<CachedResult> hit = found(lookup(key), "cache lookup for key {} failed, running the command", key);
  std::optional<InflightMark> mark;
  if (!hit) mark = found(inflight(key), "reading the in-progress mark of key {} failed, running the command", key);

  ClaimAnswer answer = Claimed{false};
  bool mark_in_table = false;
  switch (const KeyedStep step = keyed_step(hit.has_value(), mark, run_id_)) {
    case KeyedStep::AnswerCached:
      answer = Cached{std::move(*hit)};
      break;
    case KeyedStep::UnknownAfterStop:
    case KeyedStep::UnknownUnrecorded:
      answer = Unknown{std::move(*mark), step == KeyedStep::UnknownAfterStop};
      break;
    case KeyedStep::Post: {
      const bool marked = logged(put_mark(KeyedMark{key, InflightMark{command.command_id, run_id_,
                                                                      std::to_string(clock_())}}),
                                 "could not mark key {} as in progress; a crash while Tally runs it could run it twice",
                                 key);
      answer = Claimed{marked};
      // A mark of this key in the file is the one just written: a mark found
      // there would have made the key Unknown.
      mark_in_table = marked && !(file_mark_ && file_mark_->key == key);
      break;
    }
  }

  // A failed write may have made SQLite roll the transaction back already.
  if (sqlite3_get_autocommit(db_) != 0) return answer;
  const Status committed = use(Sql::Commit).run();
  if (committed) return answer;
  // A commit that failed may leave the transaction open (a busy database).
  if (sqlite3_get_autocommit(db_) == 0) (void)use(Sql::Rollback).run();
  // A mark in the table went with the transaction; one in the mark file is
  // not part of it and stands.
  if (mark_in_table) {
    logged(committed, "could not mark key {} as in progress; a crash while Tally runs it could run it twice", key);
    return Claimed{false};
  }
  log::warn(log::TARGET_QUEUE, "ending the read of key {} failed: {}", key, committed.error().message());
  return answer;
}

Status CommandStore::settle(const Claim& claim, const Outcome& outcome) {
  if (std::holds_alternative<Cached>(claim.answer_)) return Unit{};
  // Of a command without a key only a failure is logged.
  if (!claim.key_ && outcome.answer) return Unit{};
  const LoggedCommand& command = claim.command_;
  const std::string_view key = claim.key_ ? std::string_view{*claim.key_} : std::string_view{};
  const auto* claimed = std::get_if<Claimed>(&claim.answer_);
  const bool cache = claimed != nullptr && claim.key_ && outcome.answer;
  // The mark is cleared once the outcome is known and recorded; a success's
  // only once its answer is cached.
  const bool clear = claimed != nullptr && claimed->guarded && outcome.known;

  std::optional<Status> cached, cleared;
  Status logged_row = Unit{};
  bool clear_file = false;
  // Set when a write's failure (a full disk, an I/O error) made SQLite roll
  // back the whole transaction: the writes before it are gone, and a later
  // one must not commit on its own as if it belonged to it.
  std::optional<Error> undone;
  const auto write = [&](const auto& run) -> Status {
    if (undone) return *undone;
    Status status = run();
    if (!status && sqlite3_get_autocommit(db_) != 0) undone = status.error();
    return status;
  };

  Status group = use(Sql::Begin).run();
  if (group) {
    if (cache) cached = write([&] { return store_result(key, command.command_id, outcome.status, outcome.answer); });
    if (clear && (!cached || *cached)) {
      cleared = write([&] { return delete_mark(key); });
      // A mark in the file is cleared there once the transaction commits;
      // the table's delete only removes an older mark of the same key, if
      // any.
      if (file_mark_ && file_mark_->key == key && !undone) {
        cleared = Unit{};
        clear_file = true;
      }
    }
    logged_row = write([&] { return log_command(command, outcome.status, outcome.error); });
    // A mark still in the file (its outcome unknown) joins the table.
    if (file_mark_ && !clear_file && !undone && write([&] { return insert_mark(*file_mark_); })) clear_file = true;
    group = undone ? Status{*undone} : use(Sql::Commit).run();
    // A commit that failed may leave the transaction open (a busy database);
    // nothing of it is kept either way.
    if (!group && sqlite3_get_autocommit(db_) == 0) (void)use(Sql::Rollback).run();
  }
  if (group && clear_file) clear_mark_file();
  if (!group) {
    if (cache) cached = group;
    cleared = clear && !cache ? std::optional<Status>{group} : std::nullopt;
    logged_row = group;
  }

  if (cached) logged(*cached, "could not cache the result of command {} for key {}", command.command_id, key);
  if (cleared) logged(*cleared, "could not clear the in-progress mark of key {}", key);
  logged(logged_row, "could not write the command log row for command {}", command.command_id);
  if (!group) return group;
  for (const std::optional<Status>& status : {cached, cleared, std::optional<Status>{logged_row}}) {
    if (status && !*status) return *status;
  }
  return Unit{};
}

}  // namespace vemra::store
