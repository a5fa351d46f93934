// The command store: cache.db with the idempotency cache, the command log and
// the marks of keyed commands that were handed to Tally without a result yet.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/mark_slot.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vemra::store {

struct CachedResult {
  std::string command_id;
  std::string status;
  std::optional<std::string> result;
};

// Unix seconds; injectable so tests can write rows "31 days ago".
using Clock = std::function<std::int64_t()>;
std::int64_t unix_now();

// Rows older than this are removed by purge_expired.
inline constexpr std::int64_t RETENTION_SECS = 30 * 24 * 60 * 60;

// Why the store could not be opened: the start-up step ("open SQLite
// cache.db" or "create cache tables") and SQLite's own error text.
struct OpenError {
  std::string step;
  std::string detail;
  std::string message() const { return step + ": " + detail; }
};

// How the connection is opened. The product reads and writes; tests open a
// file read-only to see how the store behaves when every write is refused
// (file modes do not stop root).
enum class Access { ReadWrite, ReadOnly };

namespace detail {
class Statement;
// The statements a store keeps prepared, one of each, for its connection's life.
enum class Sql : std::size_t {
  Lookup, StoreResult, LogCommand, Inflight, MarkInflight, ClearInflight,
  Begin, BeginDeferred, Commit, Rollback, SyncFull, SyncLazy,
};
inline constexpr std::size_t SQL_COUNT = 12;
}  // namespace detail

class CommandStore {
 public:

  // Opens (creating) cache.db in `dir` and creates the cache and log tables,
  // then the table of in-progress marks. A busy database is waited on for
  // `busy_timeout` per statement. Each open draws a fresh random run id.
  // Read-write, it also opens the mark file beside cache.db (see
  // mark_inflight) and moves a mark an earlier run left there into the
  // table.
  static Result<std::unique_ptr<CommandStore>, OpenError> open(
      const std::filesystem::path& dir, Clock clock = unix_now,
      std::chrono::milliseconds busy_timeout = std::chrono::milliseconds{5000}, Access access = Access::ReadWrite);
  ~CommandStore();
  CommandStore(const CommandStore&) = delete;
  CommandStore& operator=(const CommandStore&) = delete;

  // Deletes cache, log and in-progress rows written more than
  // RETENTION_SECS ago. A time is read as SQLite's CAST to INTEGER does: its
  // leading integer, so "1700000000.9" counts as 1700000000 and text without
  // a leading number as 0 (expired). Failures are ignored.
  void purge_expired();

  // Every operation below reports SQLite's error text when it fails. Callers
  // carry on regardless (a failed lookup is a miss, a failed write is
  // dropped, so the command's result still reaches the cloud) and log it.

  // The cached entry for `key`, or none. A row holding a value of another
  // type than text counts as none.
  Result<std::optional<CachedResult>> lookup(std::string_view key);
  Status store_result(std::string_view key, std::string_view command_id, std::string_view status,
                      std::optional<std::string_view> result);
  Status log_command(std::string_view command_id, std::string_view action, std::string_view company,
                     std::string_view status, std::optional<std::string_view> error);

  // The in-progress mark of `key`, in the mark file or the table, or none.
  Result<std::optional<InflightMark>> inflight(std::string_view key);
  // Marks `key` as handed to Tally by this run. The mark goes into the mark
  // file (MARK_FILE) when that holds no other: two writes in place, with
  // no database lock and no sync. Otherwise (no mark file, another
  // mark still there, a key too long for it, a write to the file that
  // failed, which is logged) it goes into the table, in a transaction of its
  // own that is written to the file but not synced (with the write-ahead
  // log). Either way it outlives a crash or kill of the connector, and a
  // power cut can lose it. The other writes are each their own synced
  // transaction.
  Status mark_inflight(std::string_view key, std::string_view command_id);
  Status clear_inflight(std::string_view key);

  // Runs `writes`, calls of the write operations above, as one transaction,
  // on disk when this returns (the database syncs its log at each commit).
  // A mark still in the mark file that `writes` did not clear (its command's
  // outcome is unknown) is moved into the table with them, leaving the file
  // free for the next command's mark.
  // A write that fails on its own reports its error and the others are
  // still kept. When the group as a whole fails (it cannot begin, SQLite
  // rolled it back after a write, or it cannot commit) none of its writes are
  // kept, whatever they reported, and the error says why. Groups do not
  // nest: a call inside `writes` runs its writes in the outer group.
  Status write_together(const std::function<void()>& writes);

  // Runs `steps`, lookups and at most an in-progress mark, as one
  // transaction. A mark that goes into the mark file leaves it a read; one
  // that goes into the table takes the write lock and is committed as
  // mark_inflight alone does: written to the file but not synced (with the
  // write-ahead log). One transaction instead of one per step spares the
  // file locking of each. The status is the group's own: a mark whose group
  // failed is not kept, whatever mark_inflight reported. Groups do not nest
  // (see write_together).
  Status mark_together(const std::function<void()>& steps);

  // This run's id: random, drawn when the store was opened.
  const std::string& run_id() const { return run_id_; }

 private:
  CommandStore(sqlite3* db, Clock clock, std::string run_id, bool write_ahead)
      : db_(db), clock_(std::move(clock)), run_id_(std::move(run_id)), write_ahead_(write_ahead) {}

  // Opens the mark file in `dir` and moves a mark left there into the table.
  void open_mark_file(const std::filesystem::path& dir);
  // Writes `mark` into the table (run id and start time as they are).
  Status insert_mark(const KeyedMark& mark);
  bool mark_file_free() const { return mark_file_ && !file_mark_; }
  void clear_mark_file();

  // The text in the result column of row `rowid` of the cache.
  Result<std::string> read_text_value(std::int64_t rowid);

  // Notes a write's failure that undid the group it ran in.
  Status written(Status status);

  // The body of write_together and mark_together: `begin` opens the group.
  // `move_mark` moves a mark left in the mark file into the table.
  Status group(detail::Sql begin, const std::function<void()>& steps, bool move_mark);

  // One use of the kept statement `which`, prepared on its first use.
  detail::Statement use(detail::Sql which);

  sqlite3* db_;
  Clock clock_;
  std::string run_id_;
  bool write_ahead_;  // the database uses the write-ahead log
  bool in_group_ = false;
  // Set when SQLite rolled back the current group: the later writes of the
  // group fail with the same error instead of committing alone.
  std::optional<Error> undone_;
  std::array<sqlite3_stmt*, detail::SQL_COUNT> kept_{};

  // The mark file, and the mark it holds (what the file says, kept here so
  // that lookups do not parse it).
  std::optional<MarkFile> mark_file_;
  std::optional<KeyedMark> file_mark_;
  // Within a group: the file's mark was written by it (and goes if the
  // group fails), or is to be cleared when it commits.
  bool file_mark_written_ = false;
  bool file_mark_clear_pending_ = false;
};

// The mark file's name in the data directory.
inline constexpr const char* MARK_FILE = "inflight.mark";

// The store under its one lock, as shared between start-up and the cloud link.
struct LockedStore {
  std::mutex mutex;
  std::unique_ptr<CommandStore> store;
};
using StoreHandle = std::shared_ptr<LockedStore>;

}  // namespace vemra::store
