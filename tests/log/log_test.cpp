// The log filter, the line format, the queue and the installed logger.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/bounded_queue.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"

namespace vemra::log {
namespace {

struct FilterCase {
  std::string setting;
  Level level;
  std::string target;
  bool enabled;
};

class FilterSetting : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterSetting, DecidesPerTargetAndLevel) {
  const auto& c = GetParam();
  EXPECT_EQ(Filter::from_setting(c.setting).enabled(c.level, c.target), c.enabled)
      << "setting '" << c.setting << "' target " << c.target << " level " << static_cast<int>(c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterSetting,
    ::testing::ValuesIn(std::vector<FilterCase>{
        {"info", Level::Info, "vemra_tally", true},
        {"info", Level::Debug, "vemra_tally", false},
        {"info", Level::Error, "anything", true},
        {"debug", Level::Debug, "vemra_tally::wss", true},
        {"warn", Level::Info, "vemra_tally", false},
        {"warn", Level::Warn, "vemra_tally", true},
        {"WARN", Level::Info, "vemra_tally", false},
        {"off", Level::Error, "vemra_tally", false},
        {"trace", Level::Trace, "x", true},
        // A target directive covers the target and the modules below it.
        {"warn,vemra_tally=debug", Level::Debug, "vemra_tally", true},
        {"warn,vemra_tally=debug", Level::Debug, "vemra_tally::wss", true},
        {"warn,vemra_tally=debug", Level::Debug, "vemra_tally_other", false},
        {"warn,vemra_tally=debug", Level::Info, "other", false},
        {"info,vemra_tally::wss=off", Level::Error, "vemra_tally::wss", false},
        {"info,vemra_tally::wss=off", Level::Info, "vemra_tally::queue", true},
        {"vemra_tally::wss=debug", Level::Info, "vemra_tally", false},
        // The most specific directive wins, wherever it stands.
        {"vemra_tally::wss=error,vemra_tally=trace", Level::Info, "vemra_tally::wss", false},
        {" info , vemra_tally = debug ", Level::Debug, "vemra_tally::wss", true},
        {"info,", Level::Info, "vemra_tally", true},
        // What does not parse behaves as "info".
        {"verbose", Level::Info, "vemra_tally", true},
        {"verbose", Level::Debug, "vemra_tally", false},
        {"vemra_tally=debgu", Level::Debug, "vemra_tally", false},
        {"vemra_tally=debgu", Level::Info, "vemra_tally", true},
        {"warn,=debug", Level::Info, "vemra_tally", true},
        {"warn,a b=debug", Level::Info, "vemra_tally", true},
        // An empty list has no directives: only errors get through.
        {"", Level::Error, "vemra_tally", true},
        {"", Level::Warn, "vemra_tally", false},
    }));

TEST(LogLine, FileFormatIsExact) {
  using namespace std::chrono;
  const auto when = sys_days{year{2025} / 1 / 31} + hours{9} + minutes{15} + seconds{2} + microseconds{123456};
  EXPECT_EQ(format_line(when, Level::Info, "vemra_tally", "hello", false),
            "2025-01-31T09:15:02.123456Z  INFO vemra_tally: hello\n");
  EXPECT_EQ(format_line(when, Level::Warn, "vemra_tally::wss", "w", false),
            "2025-01-31T09:15:02.123456Z  WARN vemra_tally::wss: w\n");
  EXPECT_EQ(format_line(when, Level::Error, "t", "e", false), "2025-01-31T09:15:02.123456Z ERROR t: e\n");
  EXPECT_EQ(format_line(when, Level::Debug, "t", "d", false), "2025-01-31T09:15:02.123456Z DEBUG t: d\n");
  EXPECT_EQ(format_line(when, Level::Trace, "t", "", false), "2025-01-31T09:15:02.123456Z TRACE t: \n");
  const auto exact = sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59};
  EXPECT_EQ(format_line(exact, Level::Info, "t", "m", false), "1999-12-31T23:59:59.000000Z  INFO t: m\n");
}

TEST(LogLine, ControlCharactersInTheMessageAreEscapedSoEachEventStaysOneLine) {
  using namespace std::chrono;
  const auto when = sys_days{year{2025} / 1 / 31};
  EXPECT_EQ(format_line(when, Level::Info, "t", "a\nb\r\n2025-01-01T00:00:00.000000Z ERROR forged", false),
            "2025-01-31T00:00:00.000000Z  INFO t: a\\nb\\r\\n2025-01-01T00:00:00.000000Z ERROR forged\n");
  EXPECT_EQ(format_line(when, Level::Info, "t", "x\x1b[31my\x7f\tz\xC3\xA9", false),
            "2025-01-31T00:00:00.000000Z  INFO t: x\\x1b[31my\\x7f\tz\xC3\xA9\n");
}

TEST(LogLine, ColourOnlyWhenAsked) {
  const auto now = std::chrono::system_clock::now();
  const std::string coloured = format_line(now, Level::Info, "vemra_tally", "msg", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("msg\n"), std::string::npos);
  EXPECT_EQ(format_line(now, Level::Info, "vemra_tally", "msg", false).find('\x1b'), std::string::npos);
}

TEST(BoundedQueue, FullQueueRefusesAtOnceAndKeepsOrder) {
  BoundedQueue<std::string> q{3};
  EXPECT_TRUE(q.try_push("a"));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_TRUE(q.try_push("c"));
  EXPECT_FALSE(q.try_push("d"));
  std::string s;
  ASSERT_TRUE(q.try_pop(s));
  EXPECT_EQ(s, "a");
  EXPECT_TRUE(q.try_push("e"));
  for (const char* want : {"b", "c", "e"}) {
    ASSERT_TRUE(q.try_pop(s));
    EXPECT_EQ(s, want);
  }
  EXPECT_FALSE(q.try_pop(s));
}

// The queue holds exactly its capacity, refuses the next line at once, and
// keeps order when lines are taken out and others put in.
class QueueFill : public ::testing::TestWithParam<std::size_t> {};

TEST_P(QueueFill, HoldsItsWholeCapacityAndRefusesTheRest) {
  const std::size_t capacity = GetParam();
  BoundedQueue<std::string> q{capacity};
  std::string s;
  EXPECT_FALSE(q.try_pop(s));
  EXPECT_TRUE(q.empty_hint());

  for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.try_push(std::to_string(i))) << i;
  std::size_t dropped = 0;
  for (int i = 0; i < 1000; ++i) dropped += !q.try_push("over");
  EXPECT_EQ(dropped, 1000u);

  // Half out, then the freed places take new lines, which come out after the
  // old ones.
  const std::size_t half = capacity / 2;
  for (std::size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(q.try_pop(s));
    ASSERT_EQ(s, std::to_string(i));
  }
  for (std::size_t i = 0; i < half; ++i) ASSERT_TRUE(q.try_push("new" + std::to_string(i))) << i;
  EXPECT_FALSE(q.try_push("over"));
  for (std::size_t i = half; i < capacity; ++i) {
    ASSERT_TRUE(q.try_pop(s));
    ASSERT_EQ(s, std::to_string(i));
  }
  for (std::size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(q.try_pop(s));
    ASSERT_EQ(s, "new" + std::to_string(i));
  }
  EXPECT_FALSE(q.try_pop(s));
  EXPECT_TRUE(q.empty_hint());
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueFill, ::testing::Values(QUEUE_CAPACITY, 10, 3, 1),
                         [](const auto& info) { return std::to_string(info.param); });

// Text bytes held by strings made with CountingAllocator.
std::atomic<long> g_text_bytes{0};

template <typename U>
struct CountingAllocator {
  using value_type = U;
  CountingAllocator() = default;
  template <typename V>
  CountingAllocator(const CountingAllocator<V>&) {}
  U* allocate(std::size_t n) {
    g_text_bytes += static_cast<long>(n * sizeof(U));
    return std::allocator<U>{}.allocate(n);
  }
  void deallocate(U* p, std::size_t n) {
    g_text_bytes -= static_cast<long>(n * sizeof(U));
    std::allocator<U>{}.deallocate(p, n);
  }
  friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
};

// A program that logs for weeks pushes and takes millions of lines through
// the queue: a line taken out must leave none of its text (nor the text of
// the string it was taken into) behind in the queue.
TEST(BoundedQueue, KeepsNoTextOfLinesTakenOut) {
  using Line = std::basic_string<char, std::char_traits<char>, CountingAllocator<char>>;
  const long before = g_text_bytes.load();
  {
    BoundedQueue<Line> q{QUEUE_CAPACITY};
    Line taken;
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.try_push(Line(100, 'x')));
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.try_pop(taken));
    }
    taken.clear();
    taken.shrink_to_fit();
    // Empty now, and none of the 5,000 lines' text is left.
    EXPECT_EQ(g_text_bytes.load(), before);
  }
  EXPECT_EQ(g_text_bytes.load(), before);
}

TEST(BoundedQueue, ManyProducersLoseNothingThatWasAccepted) {
  // A short queue: producers race for the last places and link their
  // nodes at the same time.
  BoundedQueue<std::string> q{64};
  constexpr int k_producers = 4;
  constexpr int k_each = 5000;
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread consumer([&] {
    std::string s;
    while (!done.load() || !q.empty_hint()) {
      if (q.try_pop(s)) seen.insert(s);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < k_producers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < k_each; ++i) {
        if (q.try_push(std::to_string(p) + ":" + std::to_string(i))) ++accepted;
      }
    });
  }
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  EXPECT_EQ(static_cast<int>(seen.size()), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

TEST(Logger, WritesFilteredLinesToTheFileAndRefusesASecondInstall) {
  test::TempDir tmp;
  auto guard = init_logging(tmp.path(), "info,vemra_tally::queue=warn", false);
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  info(TARGET_MAIN, "started {}", 1);
  debug(TARGET_MAIN, "hidden");
  info(TARGET_QUEUE, "hidden too");
  warn(TARGET_QUEUE, "shown {}", "warning");
  flush();
  const std::string text = test::read_file(tmp.path() / "connector.log");
  const std::regex line{
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vemra_tally: started 1\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vemra_tally::queue: shown warning\n)"};
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  auto second = init_logging(tmp.path(), "info", false);
  EXPECT_FALSE(second.ok());
}

TEST(Logger, UnopenableFileFails) {
  test::TempDir tmp;
  auto guard = init_logging(tmp.path() / "missing" / "dir", "info", false);
  ASSERT_FALSE(guard.ok());
  EXPECT_NE(guard.error().message().find("connector.log"), std::string::npos);
}

}  // namespace
}  // namespace vemra::log
