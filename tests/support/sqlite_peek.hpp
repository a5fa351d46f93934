// A second connection onto a test's SQLite file, as a person with the
// sqlite3 tool would have: run statements, read rows as optional texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/utf8_path.hpp"

namespace vemra::test {

using Row = std::vector<std::optional<std::string>>;

// Holds one connection for the life of the object. Failures go to ADD_FAILURE, which marks the
// test as failed but lets it run on, so a helper call can return normally after an error.
class Peek {
 public:
  // sqlite3_open creates a database that does not exist yet.
  explicit Peek(const std::filesystem::path& file) {
    if (sqlite3_open(utf8_of(file).c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~Peek() { sqlite3_close(db_); }

  // Runs the first statement in `sql`, since the tail pointer is passed as null. A statement that
  // does not compile gives a test failure and no rows.
  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          // The length comes from SQLite, so a value with a zero byte inside stays whole; the
          // integer 42 comes back as "42".
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    // `err` stays null on success, and sqlite3_free accepts null.
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vemra::test
