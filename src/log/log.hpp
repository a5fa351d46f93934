// The process-wide logger: one filter, a coloured standard-output writer on
// the calling thread, and a file writer thread fed through a bounded queue
// that drops new lines instead of waiting when it is full.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace vemra::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// What a directive lets through: levels at or above `min`, or nothing.
struct LevelFilter {
  bool off = false;
  Level min = Level::Info;
  bool allows(Level l) const { return !off && static_cast<int>(l) >= static_cast<int>(min); }
  friend bool operator==(const LevelFilter&, const LevelFilter&) = default;
};

struct Directive {
  std::string target;  // empty: applies to every target
  LevelFilter level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// A list of directives separated by commas. A directive is a level name
// (trace, debug, info, warn, error, off) or target=level; a target directive
// applies to that target and the modules below it (target::...), and the most
// specific one wins. An empty list lets errors through only.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  // parse(text), or parse("info") when the text does not parse.
  static Filter from_setting(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

inline constexpr std::size_t QUEUE_CAPACITY = 128000;

// The line as written to the file: time, level, target, ": ", message, "\n".
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Keeps the writer thread alive; held by main for the life of the process.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();

  struct Impl;

 private:
  friend Result<LogGuard> init_logging(const std::filesystem::path&, std::string_view, bool);
  std::shared_ptr<Impl> impl_;
};

// Opens connector.log in `dir` for appending, starts the writer thread,
// builds the filter and installs the process-wide logger. Fails when the file
// cannot be opened, the thread cannot start, or a logger is already installed.
Result<LogGuard> init_logging(const std::filesystem::path& dir, std::string_view log_level, bool to_stdout = true);

// Waits (up to `timeout`) until every queued line has reached the file. For
// orderly exits and tests; logging itself never waits.
void flush(std::chrono::milliseconds timeout = std::chrono::milliseconds{2000});

// Counts of lines dropped because the queue was full (for benchmarks/tests).
std::size_t dropped_lines();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

// The program's targets.
inline constexpr std::string_view TARGET_MAIN = "vemra_tally";
inline constexpr std::string_view TARGET_WSS = "vemra_tally::wss";
inline constexpr std::string_view TARGET_QUEUE = "vemra_tally::queue";
inline constexpr std::string_view TARGET_IDENTITY = "vemra_tally::identity";
inline constexpr std::string_view TARGET_REGISTRATION = "vemra_tally::registration";
// The legacy local agent: its start-up, and the problems it cannot serve past.
inline constexpr std::string_view TARGET_AGENT = "vemra_tally::agent";
// The updater: its checks of the signed feed, downloads and installs.
inline constexpr std::string_view TARGET_UPDATE = "vemra_tally::update";

}  // namespace vemra::log
