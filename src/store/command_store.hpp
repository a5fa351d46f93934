// The command store: cache.db with the idempotency cache, the command log and
// the marks of keyed commands that were handed to Tally without a result yet.
// A keyed command is claimed before it is posted and settled after, so that
// it never runs twice against Tally, even when the connector is killed
// between the post and the recording of its outcome.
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
#include <variant>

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

// What a keyed command does, given what the store holds for its key.
enum class KeyedStep {
  AnswerCached,       // a cached result: answer from it, Tally is not contacted
  Post,               // nothing recorded: mark it and post it to Tally
  UnknownAfterStop,   // an earlier run handed it to Tally and stopped before recording the outcome
  UnknownUnrecorded,  // handed to Tally earlier in this run; the outcome could not be recorded
};

// `cached`: the cache holds a result for the key; `mark`: its in-progress
// mark, if any; `run_id`: this run's. A read that failed counts as nothing
// found, so the command runs as it would without the store.
KeyedStep keyed_step(bool cached, const std::optional<InflightMark>& mark, std::string_view run_id);

// A command as its log row names it.
struct LoggedCommand {
  std::string command_id;
  std::string action;
  std::string company;
};

// The key's result is cached: the command is answered from it.
struct Cached {
  CachedResult entry;
};
// The key was handed to Tally before and its outcome never recorded: the
// command must not be posted again. `after_stop`: the run that posted it
// stopped (was killed, say) before recording it; otherwise this run posted
// it and could not record it.
struct Unknown {
  InflightMark mark;
  bool after_stop;
};
// The command may be posted. `guarded`: its mark is on disk, so a kill
// before its outcome is recorded cannot have it run twice.
struct Claimed {
  bool guarded;
};
using ClaimAnswer = std::variant<Cached, Unknown, Claimed>;

class CommandStore;

// What CommandStore::claim found for one command, and what its settle needs.
class Claim {
 public:
  ClaimAnswer& answer() { return answer_; }
  const ClaimAnswer& answer() const { return answer_; }

 private:
  friend class CommandStore;
  Claim(std::optional<std::string> key, LoggedCommand command, ClaimAnswer answer)
      : key_(std::move(key)), command_(std::move(command)), answer_(std::move(answer)) {}

  std::optional<std::string> key_;
  LoggedCommand command_;
  ClaimAnswer answer_;
};

// What became of a claimed command.
struct Outcome {
  // The log row's status and error text; a cached answer takes the status
  // too.
  std::string_view status;
  std::optional<std::string_view> error;
  // Tally's answer to a success, cached under the key.
  std::optional<std::string_view> answer;
  // Whether Tally's doing is known: false when the exchange broke off after
  // the request may have reached Tally, so the mark stays.
  bool known = true;
};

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
  // Read-write, it also opens the mark file beside cache.db (see claim)
  // and moves a mark an earlier run left there into the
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

  // The cached entry for `key`, or none. A row holding a value of another
  // type than text counts as none. SQLite's text when the read fails.
  Result<std::optional<CachedResult>> lookup(std::string_view key);
  // The in-progress mark of `key`, in the mark file or the table, or none.
  Result<std::optional<InflightMark>> inflight(std::string_view key);

  // What the store holds for a command about to be posted to Tally, in one
  // transaction: a cached result (Cached), a mark whose outcome was never
  // recorded (Unknown), or neither, in which case the key is marked as
  // handed to Tally by this run and the command may be posted (Claimed). A
  // command without a key is Claimed at once, with nothing read or written.
  //
  // The mark goes into the mark file (MARK_FILE) when that holds no other:
  // two writes in place, with no database lock and no sync. Otherwise (no
  // mark file, another mark still there, a key too long for it, a write to
  // the file that failed) it goes into the table, committed with the reads
  // and written to the file but not synced (with the write-ahead log).
  // Either way it outlives a crash or kill of the connector, and a power cut
  // can lose it. Reads go first, so a cache hit never waits for the write
  // lock.
  //
  // Failures are logged (target queue) with SQLite's text and never stop the
  // command: a failed read counts as nothing found, and a mark that could
  // not be written leaves the claim unguarded (the command runs as it would
  // without the store).
  Claim claim(std::optional<std::string_view> key, LoggedCommand command);

  // Records what became of `claim` in one transaction, on disk when this
  // returns (the database syncs its log at each commit):
  // - Claimed with a key: a success's answer cached under the key, the mark
  //   cleared when the outcome is known (a success only once its answer is
  //   cached), and the log row. A mark whose outcome stays unknown (the
  //   exchange broke off, or the answer could not be cached) stays, and
  //   every later claim of its key is Unknown.
  // - Claimed without a key: the log row of a failure; a success leaves both
  //   tables as they are.
  // - Unknown: the log row of the refusal; the mark stays.
  // - Cached: nothing.
  // A mark still in the mark file that this does not clear is moved into the
  // table with the rest, leaving the file free for the next command's mark.
  // A write that fails on its own is logged and the others are kept; when
  // the transaction as a whole fails (it cannot begin, SQLite rolled it back
  // after a write, or it cannot commit) none of it is kept and each write it
  // held is logged with that failure. The result is the first failure, if
  // any. Each claim is settled once.
  Status settle(const Claim& claim, const Outcome& outcome);

  // This run's id: random, drawn when the store was opened.
  const std::string& run_id() const { return run_id_; }

 private:
  CommandStore(sqlite3* db, Clock clock, std::string run_id, bool write_ahead)
      : db_(db), clock_(std::move(clock)), run_id_(std::move(run_id)), write_ahead_(write_ahead) {}

  // Opens the mark file in `dir` and moves a mark left there into the table.
  void open_mark_file(const std::filesystem::path& dir);
  bool mark_file_free() const { return mark_file_ && !file_mark_; }
  void clear_mark_file();

  // The reads and the mark of claim, in their transaction.
  ClaimAnswer claim_key(const std::string& key, const LoggedCommand& command);
  // Puts `mark` into the mark file when it is free, otherwise into the table.
  Status put_mark(KeyedMark mark);
  // Writes `mark` into the table (run id and start time as they are).
  Status insert_mark(const KeyedMark& mark);

  // The rows' writes, each one statement.
  Status store_result(std::string_view key, std::string_view command_id, std::string_view status,
                      std::optional<std::string_view> result);
  Status log_command(const LoggedCommand& command, std::string_view status, std::optional<std::string_view> error);
  Status delete_mark(std::string_view key);

  // The text in the result column of row `rowid` of the cache.
  Result<std::string> read_text_value(std::int64_t rowid);

  // One use of the kept statement `which`, prepared on its first use.
  detail::Statement use(detail::Sql which);

  sqlite3* db_;
  Clock clock_;
  std::string run_id_;
  bool write_ahead_;  // the database uses the write-ahead log
  std::array<sqlite3_stmt*, detail::SQL_COUNT> kept_{};

  // The mark file, and the mark it holds (what the file says, kept here so
  // that lookups do not parse it).
  std::optional<MarkFile> mark_file_;
  std::optional<KeyedMark> file_mark_;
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
