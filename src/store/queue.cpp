// cache.db through the SQLite C API: one connection, opened without SQLite's
// own locking because the handle's mutex serialises every use.
#include "store/queue.hpp"

#include <chrono>
#include <string>

#include <sqlite3.h>

#include "app/log.hpp"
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

constexpr const char* LOOKUP = "SELECT command_id, status, result_json FROM command_cache WHERE idempotency_key = ?1";

constexpr const char* STORE_RESULT =
    "INSERT OR REPLACE INTO command_cache (idempotency_key, command_id, status, result_json, executed_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr const char* LOG_COMMAND =
    "INSERT INTO command_log (command_id, action, company, status, error, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// CAST keeps the leading integer of the text (see purge_expired in the header).
constexpr const char* PURGE_CACHE = "DELETE FROM command_cache WHERE CAST(executed_at AS INTEGER) < ?1";
constexpr const char* PURGE_LOG = "DELETE FROM command_log WHERE CAST(created_at AS INTEGER) < ?1";

// One prepared statement, finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Text is bound without a copy: the caller's bytes outlive the statement.
  Statement& text(int index, std::optional<std::string_view> value) {
    if (!ok_) return *this;
    // An empty view may have no data pointer, which SQLite would take for NULL.
    const char* data = value && value->data() != nullptr ? value->data() : "";
    const int rc = value ? sqlite3_bind_text64(stmt_, index, data, value->size(), SQLITE_STATIC, SQLITE_UTF8)
                         : sqlite3_bind_null(stmt_, index);
    ok_ = rc == SQLITE_OK;
    return *this;
  }
  Statement& integer(int index, std::int64_t value) {
    if (ok_) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

  std::optional<std::string> column_text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<CommandStore>, OpenError> CommandStore::open(const std::filesystem::path& dir, Clock clock,
                                                                    std::chrono::milliseconds busy_timeout) {
  const std::filesystem::path path = dir / "cache.db";
  // The cache holds the company's accounts as Tally returned them: a new file
  // is created owner-only before SQLite opens it (SQLite gives its journal
  // the same mode). An existing file keeps its mode; if this fails, SQLite's
  // own open reports the reason.
  (void)platform::create_private_file(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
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
  log::info(log::TARGET_QUEUE, "opened idempotency cache at {}", path.string());
  return std::unique_ptr<CommandStore>(new CommandStore(db, std::move(clock)));
}

CommandStore::~CommandStore() { sqlite3_close(db_); }

void CommandStore::purge_expired() {
  const std::int64_t cutoff = clock_() - RETENTION_SECS;
  // Each delete stands alone: the second runs even when the first failed.
  for (const char* sql : {PURGE_CACHE, PURGE_LOG}) {
    Statement stmt(db_, sql);
    stmt.integer(1, cutoff).step();
  }
}

std::optional<CachedResult> CommandStore::lookup(std::string_view key) {
  Statement stmt(db_, LOOKUP);
  if (stmt.text(1, key).step() != SQLITE_ROW) return std::nullopt;
  auto command_id = stmt.column_text(0);
  auto status = stmt.column_text(1);
  auto result = stmt.column_text(2);
  if (!command_id || !status || (!result && stmt.column_type(2) != SQLITE_NULL)) return std::nullopt;
  return CachedResult{std::move(*command_id), std::move(*status), std::move(result)};
}

void CommandStore::store_result(std::string_view key, std::string_view command_id, std::string_view status,
                                std::optional<std::string_view> result) {
  const std::string now = std::to_string(clock_());
  Statement stmt(db_, STORE_RESULT);
  stmt.text(1, key).text(2, command_id).text(3, status).text(4, result).text(5, now).step();
}

void CommandStore::log_command(std::string_view command_id, std::string_view action, std::string_view company,
                               std::string_view status, std::optional<std::string_view> error) {
  const std::string now = std::to_string(clock_());
  Statement stmt(db_, LOG_COMMAND);
  stmt.text(1, command_id).text(2, action).text(3, company).text(4, status).text(5, error).text(6, now).step();
}

}  // namespace vemra::store
