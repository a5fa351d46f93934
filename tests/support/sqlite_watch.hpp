// A SQLite file layer over the system's own, installed as the default for the
// connections opened while it exists: it tells which database and log files
// hold written bytes not yet synced to disk, counts the syncs, and can fail
// one write as a disk that was full for a moment would.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

struct sqlite3_vfs;

namespace vemra::test {

class SqliteWatch {
 public:
  SqliteWatch();
  ~SqliteWatch();
  SqliteWatch(const SqliteWatch&) = delete;
  SqliteWatch& operator=(const SqliteWatch&) = delete;

  // Names of the database, journal and write-ahead log files written to
  // since their last sync, while still open.
  std::set<std::string> unsynced() const;
  std::size_t syncs() const;
  // Writes to those files so far.
  std::size_t writes() const;
  // The n-th write from now (1 = the next) fails as on a full disk, once;
  // 0 fails none.
  void fail_write(std::size_t n);

  // The file layer's hooks, public for its C callbacks.
  void on_write(const std::string& name, bool& fail);
  void on_sync(const std::string& name);
  void on_close(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::set<std::string> unsynced_;
  std::size_t syncs_ = 0;
  std::size_t writes_ = 0;
  std::size_t fail_at_ = 0;  // 0: never; otherwise the count of the write that fails
  sqlite3_vfs* vfs_;
  sqlite3_vfs* previous_;
};

}  // namespace vemra::test
