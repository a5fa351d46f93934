// The command store: cache.db with the idempotency cache and the command log.
#pragma once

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

class CommandStore {
 public:
  // Opens (creating) cache.db in `dir` and creates both tables. The error
  // text is "open SQLite cache.db: ..." or "create cache tables: ...".
  static Result<std::unique_ptr<CommandStore>> open(const std::filesystem::path& dir, Clock clock = unix_now);
  ~CommandStore();
  CommandStore(const CommandStore&) = delete;
  CommandStore& operator=(const CommandStore&) = delete;

  void purge_expired();
  std::optional<CachedResult> lookup(std::string_view key);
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
