// The command store: cache.db with the idempotency cache and the command log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.hpp"

struct sqlite3;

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

class CommandStore {
 public:
  // Opens (creating) cache.db in `dir` and creates both tables. A busy
  // database is waited on for `busy_timeout` per statement.
  static Result<std::unique_ptr<CommandStore>, OpenError> open(
      const std::filesystem::path& dir, Clock clock = unix_now,
      std::chrono::milliseconds busy_timeout = std::chrono::milliseconds{5000});
  ~CommandStore();
  CommandStore(const CommandStore&) = delete;
  CommandStore& operator=(const CommandStore&) = delete;

  // Deletes cache and log rows written more than RETENTION_SECS ago. A time
  // is read as SQLite's CAST to INTEGER does: its leading integer, so
  // "1700000000.9" counts as 1700000000 and text without a leading number as
  // 0 (expired). Failures are ignored.
  void purge_expired();
  // The cached entry for `key`; a failed lookup counts as none.
  std::optional<CachedResult> lookup(std::string_view key);
  // Writes are best effort: a failure (disk full, read-only file, locked)
  // is ignored, so the command's result still reaches the cloud.
  void store_result(std::string_view key, std::string_view command_id, std::string_view status,
                    std::optional<std::string_view> result);
  void log_command(std::string_view command_id, std::string_view action, std::string_view company,
                   std::string_view status, std::optional<std::string_view> error);

 private:
  CommandStore(sqlite3* db, Clock clock) : db_(db), clock_(std::move(clock)) {}
  sqlite3* db_;
  Clock clock_;
};

// The store under its one lock, as shared between start-up and the cloud link.
struct LockedStore {
  std::mutex mutex;
  std::unique_ptr<CommandStore> store;
};
using StoreHandle = std::shared_ptr<LockedStore>;

}  // namespace vemra::store
