// Commands with a new idempotency key, one at a time, through command
// execution and the real store (cache.db writing ahead to a log synced at
// every commit) against a local Tally that answers at once, measured against
// what such a command can reach at best: the same command without a key (the
// round trip to Tally, no store) plus one durable SQLite insert (a single-row
// insert of the same answer in WAL mode with synchronous=FULL, its own
// transaction, in the same folder). That limit is 1 / (t_unkeyed + t_insert).
//
// The three are interleaved command by command: each step runs one keyed
// command and one unkeyed command followed by its insert, in turn which comes
// first, so that all three see the same load on a shared machine (rounds of a
// second each saw different loads). The insert is timed right after its
// command, where a keyed command does its writes, not in a run of inserts
// back to back, which keeps SQLite's code and pages in the processor's caches
// and so takes less time than one insert after a round trip does; that
// figure is printed too, with the ratio it would give. Each round gives a
// ratio; the median of five rounds is printed with the medians of the rates.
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
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

  // One row: a new key and `value`.
  void insert(const std::string& value) {
    const std::string key = "raw-" + std::to_string(next_++);
    sqlite3_bind_text(insert_, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      std::fprintf(stderr, "raw insert: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    sqlite3_reset(insert_);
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

  const std::string answer = "<R/>";
  // Copies of the requests are not kept: they would only grow memory.
  vemra::tally_sim::HttpServer tally{
      [&](const vemra::tally_sim::Request&) { return vemra::tally_sim::Response{200, answer}; }, 0, "127.0.0.1",
      false};
  auto opened = vemra::store::CommandStore::open(dir / "keyed");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto store = std::make_shared<vemra::store::LockedStore>();
  store->store = std::move(opened).value();
  RawInserts raw{dir / "raw.db"};

  long next = 0;
  // One command; its answer, which the insert after an unkeyed one stores.
  const auto run = [&](bool keyed) {
    const std::string id = "cmd-" + std::to_string(next++);
    vemra::cloud::TallyCommand command{id, "export", "Demo Traders", "<ENVELOPE/>",
                                       keyed ? std::optional<std::string>{"key-" + id} : std::nullopt};
    // Awaited on a loop of its own, as the blocking exchange used to run.
    boost::asio::io_context loop;
    vemra::cloud::CommandResult reply;
    boost::asio::co_spawn(loop, vemra::cloud::execute_command(command, tally.port(), store),
                          [&reply](std::exception_ptr, vemra::cloud::CommandResult r) { reply = std::move(r); });
    loop.run();
    if (reply.status != "success" || !reply.result) {
      std::fprintf(stderr, "command %s: %s\n", id.c_str(), reply.error.value_or("?").c_str());
      std::exit(1);
    }
    return std::move(reply.result->raw_response);
  };
  struct Round {
    Clock::duration keyed{}, unkeyed{}, insert{}, inserts_back_to_back{};
  };
  const auto round = [&](int count) {
    Round r;
    const auto keyed = [&] {
      const auto t0 = Clock::now();
      (void)run(true);
      r.keyed += Clock::now() - t0;
    };
    const auto unkeyed_then_insert = [&] {
      const auto t0 = Clock::now();
      const std::string got = run(false);
      const auto t1 = Clock::now();
      raw.insert(got);
      r.unkeyed += t1 - t0;
      r.insert += Clock::now() - t1;
    };
    for (int i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        keyed();
        unkeyed_then_insert();
      } else {
        unkeyed_then_insert();
        keyed();
      }
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) raw.insert(answer);
    r.inserts_back_to_back = Clock::now() - t0;
    return r;
  };

  // Warm-up: files grown, the log past its first reset, connections hot.
  (void)round(n / 5);
  std::vector<double> keyed_rates, plain_rates, raw_rates, burst_rates, ratios, burst_ratios;
  // At best a keyed command costs an unkeyed one plus one durable insert.
  const auto limit = [](double plain, double insert) { return 1.0 / (1.0 / plain + 1.0 / insert); };
  for (int i = 0; i < 5; ++i) {
    const Round r = round(n);
    keyed_rates.push_back(per_second(n, r.keyed));
    plain_rates.push_back(per_second(n, r.unkeyed));
    raw_rates.push_back(per_second(n, r.insert));
    burst_rates.push_back(per_second(n, r.inserts_back_to_back));
    ratios.push_back(keyed_rates.back() / limit(plain_rates.back(), raw_rates.back()));
    burst_ratios.push_back(keyed_rates.back() / limit(plain_rates.back(), burst_rates.back()));
  }
  std::printf("folder: %s (5 rounds of %d each, interleaved, medians)\n", dir.string().c_str(), n);
  std::printf("command without a key (no store writes):               %6.0f/s\n", median(plain_rates));
  std::printf("raw SQLite insert after each unkeyed one, WAL + FULL:  %6.0f/s\n", median(raw_rates));
  std::printf("limit for a keyed command, 1/(t_unkeyed + t_insert):   %6.0f/s\n",
              limit(median(plain_rates), median(raw_rates)));
  std::printf("command with a new idempotency key through the store:  %6.0f/s\n", median(keyed_rates));
  std::printf("ratio: %.2fx of the limit (goal: at least 0.90x; rounds %.2f to %.2f)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("the same inserts back to back: %.0f/s, which would give %.2fx\n", median(burst_rates),
              median(burst_ratios));
  store.reset();
  fs::remove_all(dir);
  return 0;
}
