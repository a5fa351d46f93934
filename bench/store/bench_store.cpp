// Commands with a new idempotency key, one at a time, through command
// execution and the real store (cache.db writing ahead to a log synced at
// every commit) against a local Tally that answers at once, measured against
// what such a command can reach at best: the same command without a key (the
// round trip to Tally, no store) plus one durable SQLite insert (a single-row
// insert in WAL mode with synchronous=FULL, its own transaction, in the same
// folder). That limit is 1 / (t_unkeyed + t_insert). Rounds alternate the
// three so that all see the same disk; the medians of the rounds are printed
// with the ratio of keyed commands to the limit.
//
//   bench_store [commands per round, default 500] [folder, default ./bench-store-data]
//
// The folder should be on the disk the connector's data directory is on (the
// default is under the current directory, not the system's temporary folder,
// which may live in memory).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "cloud/execute.hpp"
#include "store/command_store.hpp"
#include "tally-sim/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double per_second(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return false;
}

// SQLite alone: one prepared single-row insert per transaction.
class RawInserts {
 public:
  explicit RawInserts(const fs::path& file) {
    if (sqlite3_open(file.string().c_str(), &db_) != SQLITE_OK || !exec(db_, "PRAGMA journal_mode=WAL") ||
        !exec(db_, "PRAGMA synchronous=FULL") ||
        !exec(db_, "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v TEXT NOT NULL)") ||
        sqlite3_prepare_v2(db_, "INSERT INTO t (k, v) VALUES (?1, ?2)", -1, &insert_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "raw SQLite: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
  }
  ~RawInserts() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawInserts(const RawInserts&) = delete;
  RawInserts& operator=(const RawInserts&) = delete;

  double run(int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string key = "raw-" + std::to_string(next_++);
      sqlite3_bind_text(insert_, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_, 2, "<R/>", -1, SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) {
        std::fprintf(stderr, "raw insert: %s\n", sqlite3_errmsg(db_));
        std::exit(1);
      }
      sqlite3_reset(insert_);
    }
    return per_second(n, Clock::now() - t0);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  long next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const fs::path dir = argc > 2 ? fs::path{argv[2]} : fs::current_path() / "bench-store-data";
  fs::remove_all(dir);
  fs::create_directories(dir / "keyed");

  vemra::tally_sim::HttpServer tally{
      [](const vemra::tally_sim::Request&) { return vemra::tally_sim::Response{200, "<R/>"}; }};
  auto opened = vemra::store::CommandStore::open(dir / "keyed");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto store = std::make_shared<vemra::store::LockedStore>();
  store->store = std::move(opened).value();
  RawInserts raw{dir / "raw.db"};

  long next = 0;
  const auto commands = [&](int count, bool keyed) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::string id = "cmd-" + std::to_string(next++);
      vemra::cloud::TallyCommand command{id, "export", "Demo Traders", "<ENVELOPE/>",
                                         keyed ? std::optional<std::string>{"key-" + id} : std::nullopt};
      const auto reply = vemra::cloud::execute_command(command, tally.port(), store);
      if (reply.status != "success") {
        std::fprintf(stderr, "command %s: %s\n", id.c_str(), reply.error.value_or("?").c_str());
        std::exit(1);
      }
    }
    return per_second(count, Clock::now() - t0);
  };

  // Warm-up: files grown, the log past its first reset, connections hot.
  (void)raw.run(n / 5);
  (void)commands(n / 5, true);
  std::vector<double> raw_rates, keyed_rates, plain_rates;
  for (int round = 0; round < 5; ++round) {
    raw_rates.push_back(raw.run(n));
    keyed_rates.push_back(commands(n, true));
    plain_rates.push_back(commands(n, false));
  }
  const double raw_rate = median(raw_rates);
  const double keyed_rate = median(keyed_rates);
  const double plain_rate = median(plain_rates);
  // At best a keyed command costs an unkeyed one plus one durable insert.
  const double limit = 1.0 / (1.0 / plain_rate + 1.0 / raw_rate);
  std::printf("folder: %s (5 rounds of %d each, medians)\n", dir.string().c_str(), n);
  std::printf("command without a key (no store writes):               %6.0f/s\n", plain_rate);
  std::printf("raw SQLite single-row insert, WAL + synchronous=FULL:  %6.0f/s\n", raw_rate);
  std::printf("limit for a keyed command, 1/(t_unkeyed + t_insert):   %6.0f/s\n", limit);
  std::printf("command with a new idempotency key through the store:  %6.0f/s\n", keyed_rate);
  std::printf("ratio: %.2fx of the limit (goal: at least 0.90x)\n", keyed_rate / limit);
  store.reset();
  fs::remove_all(dir);
  return 0;
}
