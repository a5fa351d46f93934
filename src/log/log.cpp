// The logger: filter parsing, line formatting, the queue and the writer thread.
#include "log/log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/bounded_queue.hpp"
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace vemra::log {
namespace {

// Turns a settings text into a filter, renders events as single lines, and passes them to one
// background thread that appends them to connector.log. init_logging publishes an Impl through
// g_logger; until then enabled returns false, and write and flush do nothing. write filters first,
// prints on the calling thread when standard output is on, then pushes an uncoloured copy of the
// line to the queue, which run_writer drains in batches. The queued and written counters let flush
// wait for the lines accepted before it was called.
std::optional<LevelFilter> parse_level(std::string_view word) {
  const std::string lower = ascii_lowercase(word);
  // allows tests off before min, so the Error given here has no effect.
  if (lower == "off") return LevelFilter{true, Level::Error};
  if (lower == "error") return LevelFilter{false, Level::Error};
  if (lower == "warn") return LevelFilter{false, Level::Warn};
  if (lower == "info") return LevelFilter{false, Level::Info};
  if (lower == "debug") return LevelFilter{false, Level::Debug};
  if (lower == "trace") return LevelFilter{false, Level::Trace};
  return std::nullopt;
}

// Only ASCII letters, digits and _ : - . pass, so an empty name or one with a space inside makes
// parse reject the whole setting.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// target matches directive d when equal, or when it is a module below it.
bool covers(std::string_view d, std::string_view target) {
  // The empty target covers everything, and its length of 0 lets any named directive that also
  // covers the target win over it.
  if (d.empty()) return true;
  if (target.size() < d.size() || target.substr(0, d.size()) != d) return false;
  // The "::" test stops at module borders: "vemra_tally" covers "vemra_tally::wss" but not
  // "vemra_tally2".
  return target.size() == d.size() || target.substr(d.size(), 2) == "::";
}

// Each name is padded to five characters so that the targets line up in the file.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Messages carry text from peers (command ids, companies, errors). Control
// characters other than tab are written as escapes so that every event stays
// one line and nothing reaches a terminal as a control sequence.
void append_escaped(std::string& out, std::string_view message) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // escaped as control characters, breaking UTF-8 text.
    const auto c = static_cast<unsigned char>(message[i]);
    if ((c >= 0x20 && c != 0x7F) || c == '\t') continue;
    out.append(message.substr(start, i - start));
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // The byte 0x1b, which starts a terminal sequence, comes out as the four visible characters
      // \x1b.
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    start = i + 1;
  }
  out.append(message.substr(start));
}

}  // namespace

// Splits at commas and skips empty pieces, so "info,,vemra_tally::wss=debug" gives two directives.
// One bad piece rejects the whole text instead of being left out.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view piece =
        trim_spaces_and_tabs(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        f.directives_.push_back({"", *level});
      } else {
        const std::string_view target = trim_spaces_and_tabs(piece.substr(0, eq));
        // Only the first '=' splits, so in "a=b=info" the level word is "b=info", which
        // parse_level refuses.
        auto level = parse_level(trim_spaces_and_tabs(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string{target}, *level});
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // An empty or blank setting therefore parses, and from_setting does not fall back to "info" for
  // it.
  if (f.directives_.empty()) f.directives_.push_back({"", LevelFilter{false, Level::Error}});
  return f;
}

Filter Filter::from_setting(std::string_view text) {
  if (auto f = parse(text)) return *std::move(f);
  return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive covering the target decides; among equally
  // specific ones the later wins.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The >= lets a later directive replace an equally long one: "info,debug" ends at debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // A target that no directive covers is silent: with "vemra_tally::wss=debug" alone, even errors
  // of other targets are refused.
  return best != nullptr && best->level.allows(level);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1500000 microseconds
  // gives -1 and -500000, corrected to second -2 and fraction 500000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // The date and time of day change once a second; each thread keeps the
  // last one it formatted.
  thread_local std::time_t cached_secs = -1;
  thread_local char cached_text[24];
  if (secs != cached_secs) {
    const sys_seconds whole{seconds{secs}};
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss time{whole - day};
    fmt::format_to_n(cached_text, sizeof cached_text - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{date.year()},
                     unsigned{date.month()}, unsigned{date.day()}, time.hours().count(), time.minutes().count(),
                     time.seconds().count());
    // format_to_n adds no terminator. A date and time with a four-digit year take 19 characters,
    // the length used below.
    cached_text[19] = '\0';
    cached_secs = secs;
  }
  std::string out;
  // An uncoloured line needs 37 characters besides target and message, so 48 spares a reallocation
  // unless escapes lengthen the message.
  out.reserve(48 + target.size() + message.size());
  auto it = std::back_inserter(out);
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  fmt::format_to(it, "{}{}.{:06}Z{} ", dim, std::string_view{cached_text, 19}, frac, reset);
  if (colour) {
    fmt::format_to(it, "{}{}{} {}{}:{} ", level_colour(level), level_text(level), reset, dim, target, reset);
  } else {
    fmt::format_to(it, "{} {}: ", level_text(level), target);
  }
  append_escaped(out, message);
  out.push_back('\n');
  return out;
}

// The filter and the two output switches are set before the logger is installed and only read
// afterwards, which is why callers read them without a lock.
struct LogGuard::Impl {
  explicit Impl(platform::AppendFile f) : file(std::move(f)) {}

  Filter filter;
  platform::AppendFile file;
  bool to_stdout = true;
  bool colour = true;
  BoundedQueue<std::string> queue{QUEUE_CAPACITY};
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> sleeping{false};
  std::mutex mu;
  std::condition_variable cv;

  void run_writer() {
    platform::set_thread_name("vemra-log");
    std::string batch;
    std::string line;
    for (;;) {
      std::uint64_t n = 0;
      // The size is tested before each pop, so a batch may pass 64 KiB by part of its last line.
      while (batch.size() < (1u << 16) && queue.try_pop(line)) {
        batch += line;
        ++n;
      }
      if (n == 0) {
        std::unique_lock lock{mu};
        // The flag is raised before the queue is looked at, while write pushes first and reads the
        // flag afterwards.
        sleeping.store(true, std::memory_order_seq_cst);
        // A producer that missed the flag is caught by the timeout.
        if (queue.empty_hint()) cv.wait_for(lock, std::chrono::milliseconds{50});
        sleeping.store(false, std::memory_order_relaxed);
        continue;
      }
      write_all(batch);
      batch.clear();
      // Lines count as written even when the disk refused them; otherwise flush would wait out its
      // whole timeout after every failed batch.
      written.fetch_add(n, std::memory_order_release);
      // Taking the lock orders this wake-up after a flush() that is about to wait.
      { std::lock_guard lock{mu}; }
      cv.notify_all();
    }
  }

  // A full or failing disk loses the batch; logging never stops the program.
  void write_all(std::string_view data) { (void)file.write_all(data); }
};

namespace {
std::atomic<LogGuard::Impl*> g_logger{nullptr};
}

LogGuard::~LogGuard() = default;

Result<LogGuard> init_logging(const std::filesystem::path& dir, std::string_view log_level, bool to_stdout) {
  const auto path = dir / "connector.log";
  auto file = platform::AppendFile::open_private(path);
  if (!file) return Error{fmt::format("open {}: {}", utf8_of(path), file.error().message())};
  auto impl = std::make_shared<LogGuard::Impl>(std::move(*file));
  // Everything callers read must be in place before the exchange below makes the logger visible to
  // other threads.
  impl->filter = Filter::from_setting(log_level);
  impl->to_stdout = to_stdout;
  const auto no_color = platform::environment_variable("NO_COLOR");
  // Only a non-empty NO_COLOR turns colour off.
  impl->colour = !(no_color && !no_color->empty());

  LogGuard::Impl* expected = nullptr;
  // The exchange succeeds only while no logger is installed, so a second call fails and leaves the
  // first logger in place.
  if (!g_logger.compare_exchange_strong(expected, impl.get())) {
    return Error{"a process-wide logger is already installed"};
  }
  try {
    // The writer and the global pointer keep the logger alive for the life of
    // the process; the guard is the handle main holds on to.
    std::thread([impl] { impl->run_writer(); }).detach();
  } catch (const std::system_error& e) {
    // Clears the pointer before impl is released on return, and lets a later call try again.
    g_logger.store(nullptr);
    return Error{fmt::format("start log writer thread: {}", e.what())};
  }
  LogGuard guard;
  guard.impl_ = std::move(impl);
  return guard;
}

bool enabled(Level level, std::string_view target) {
  const auto* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr || !l->filter.enabled(level, target)) return;
  const auto now = std::chrono::system_clock::now();
  if (l->to_stdout) {
    const std::string line = format_line(now, level, target, message, l->colour);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The file's line is rendered separately, without colour. If the queue is full the line is
  // counted as dropped and the caller goes on at once.
  if (!l->queue.try_push(format_line(now, level, target, message, false))) {
    l->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Counted only after a successful push, so flush never waits for a dropped line.
  l->queued.fetch_add(1, std::memory_order_release);
  if (l->sleeping.load(std::memory_order_seq_cst)) l->cv.notify_one();
}

void flush(std::chrono::milliseconds timeout) {
  auto* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) return;
  // The target is fixed here, so lines queued during the wait cannot prolong it.
  const auto target = l->queued.load(std::memory_order_acquire);
  std::unique_lock lock{l->mu};
  // Wakes a sleeping writer so that it need not wait out its 50 ms.
  l->cv.notify_all();
  // On timeout this returns like a success; the caller is not told that lines are still pending.
  l->cv.wait_for(lock, timeout, [&] { return l->written.load(std::memory_order_acquire) >= target; });
}

std::size_t dropped_lines() {
  const auto* l = g_logger.load(std::memory_order_acquire);
  return l == nullptr ? 0 : l->dropped.load(std::memory_order_relaxed);
}

}  // namespace vemra::log
