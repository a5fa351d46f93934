// The Windows tray backend under wine on a headless X server, driven through
// tray_demo.exe (tools/win-tray-demo), whose log tells each wake, each
// choice, each opening of the menu with the items it holds, and the end of
// the session. Wine's own system tray window shows the icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace vemra {
namespace {

using namespace std::chrono_literals;

constexpr test::Pixel k_background{197, 232, 77};
constexpr test::Pixel k_amber{245, 166, 35};
constexpr test::Pixel k_green{34, 197, 94};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (const std::string& l : lines_of(text)) n += l == line ? 1 : 0;
  return n;
}

// The log without the items of each opening, up to the first choice (the
// program may end before its watcher sees the menu close).
std::vector<std::string> events(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(log)) {
    if (line.rfind("item ", 0) == 0) continue;
    out.push_back(line);
    if (line.rfind("choice ", 0) == 0) break;
  }
  return out;
}

// The items of the n-th opening (from 0).
std::vector<std::string> items_of_opening(const std::string& log, int n) {
  std::vector<std::string> out;
  int opening = -1;
  for (const std::string& line : lines_of(log)) {
    if (line == "menu open") ++opening;
    if (opening == n && line.rfind("item ", 0) == 0) out.push_back(line);
  }
  return out;
}

class WineTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view{VEMRA_TRAY_DEMO_EXE}.empty()) GTEST_SKIP() << "tray_demo.exe was not built (no mingw-w64)";
    if (auto missing = test::XDisplay::missing_tool({"wine", "wineserver"})) {
      GTEST_SKIP() << *missing << " is not installed";
    }
    wine_ = *test::find_tool("wine");
    wineserver_ = *test::find_tool("wineserver");
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) up = x_.start(why);
    ASSERT_TRUE(up) << why;
    const std::string made = test::make_wine_prefix(tmp_.path() / "prefix", env());
    ASSERT_TRUE(made.empty()) << made;
    booted_ = true;
  }

  void TearDown() override {
    if (!booted_) return;
    // Wine's own processes (wineserver, explorer, services) outlive the
    // programs; -k ends those of this prefix only.
    test::Process stop{{wineserver_, "-k"}, env()};
    stop.wait(30s);
    test::Process gone{{wineserver_, "-w"}, env()};
    gone.wait(30s);
  }

  test::Process::Env env() const {
    return {{"DISPLAY", x_.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"WINEPREFIX", (tmp_.path() / "prefix").string()},
            {"WINEDEBUG", "-all"},
            // No installer dialogs for the .NET and HTML engines.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"HOME", tmp_.path().string()}};
  }

  std::filesystem::path log_path() const { return tmp_.path() / "demo.log"; }
  std::string log() const { return test::read_file(log_path()); }

  // The demo, whose first wake changes the icon and three items.
  std::unique_ptr<test::Process> start_demo(std::chrono::milliseconds wake_interval) {
    std::filesystem::remove(log_path());
    // Wine's Z: drive is the Unix root.
    return std::make_unique<test::Process>(
        std::vector<std::string>{wine_, VEMRA_TRAY_DEMO_EXE, "Z:" + log_path().string(),
                                 std::to_string(wake_interval.count()), "--change"},
        env());
  }

  std::unique_ptr<test::Process> wine(std::vector<std::string> argv) {
    argv.insert(argv.begin(), wine_);
    return std::make_unique<test::Process>(argv, env());
  }

  // Wine's system tray window, once it shows the icon's background; the icon
  // is the only one, at the window's left end.
  std::optional<test::Rect> tray_with_icon(test::Screenshot& shot) {
    for (const auto& w : x_.windows()) {
      if (w.title != "Wine System Tray" || !x_.viewable(w.id)) continue;
      shot = x_.capture();
      if (shot.count(w.screen, k_background) >= 100) return w.screen;
    }
    return std::nullopt;
  }

  std::optional<test::Rect> wait_for_icon(test::Process& demo, test::Screenshot& shot) {
    std::optional<test::Rect> tray;
    test::wait_until([&] { return (tray = tray_with_icon(shot)).has_value() || !demo.running(); }, 60s);
    return tray;
  }

  // Opens the menu with `button` on the icon and waits for the watcher to
  // list its items; then closes it with Escape and checks that the same click
  // does not open it a second time.
  void open_and_close(const test::Rect& tray, int button, std::size_t openings_before) {
    x_.click(tray.x + tray.h / 2, tray.y + tray.h / 2, button);
    ASSERT_TRUE(test::wait_until([&] { return count_of(log(), "item 10 enabled Quit") == openings_before + 1; }, 30s))
        << log();
    x_.key("Escape");
    ASSERT_TRUE(test::wait_until([&] { return count_of(log(), "menu closed") == openings_before + 1; }, 10s)) << log();
    // A second handling of the same click would open the menu again at once.
    EXPECT_FALSE(test::wait_until([&] { return count_of(log(), "menu open") > openings_before + 1; }, 2s)) << log();
  }

  test::TempDir tmp_;
  test::XDisplay x_{480, 320};
  std::string wine_;
  std::string wineserver_;
  bool booted_ = false;
};

TEST_F(WineTray, IconMenuAndEveryWayToEnd) {
  {
    SCOPED_TRACE("clicks and Quit");
    // No timer wakes here: every wake comes from opening the menu.
    auto demo = start_demo(10min);
    test::Screenshot shot;
    auto tray = wait_for_icon(*demo, shot);
    // Wine starts its desktop process for the prefix's first window, and on
    // a busy machine that start can miss wine's own wait, so the first
    // windows fail (Windows has no such step). Only that is tried again, a
    // few times, a second apart.
    for (int again = 0;
         again < 3 && !tray && demo->wait(10s) == 1 && log() == "tray failed 3 cannot create the tray's window\n";
         ++again) {
      std::cerr << "wine's desktop was not ready for the tray's window; starting the demo again\n";
      std::this_thread::sleep_for(1s);
      demo = start_demo(10min);
      tray = wait_for_icon(*demo, shot);
    }
    ASSERT_TRUE(tray) << "no icon in wine's tray\n" << x_.tree() << log() << demo->err();
    EXPECT_GE(shot.count(*tray, k_amber), 4);
    EXPECT_EQ(shot.count(*tray, k_green), 0);

    open_and_close(*tray, 3, 0);
    // The wake before the opening changed three items; the "&" of a status
    // line is doubled so the menu shows it instead of underlining the next
    // letter.
    const std::vector<std::string> first = {
        "item 0 disabled Vemra AI Tally Connector v0.2.0",
        "item 1 separator ",
        "item 2 disabled Disconnected: proxy && TLS refused",
        "item 3 disabled Tally: Online (2 companies)",
        "item 4 separator ",
        "item 5 disabled Pair with Vemra",
        "item 6 enabled Open Vemra AI",
        "item 7 enabled Open data folder",
        "item 8 enabled View logs",
        "item 9 separator ",
        "item 10 enabled Quit",
    };
    EXPECT_EQ(items_of_opening(log(), 0), first);
    // The same wake replaced the icon: the dot is green now.
    EXPECT_TRUE(test::wait_until([&] {
      shot = x_.capture();
      return shot.count(*tray, k_green) >= 4 && shot.count(*tray, k_amber) == 0;
    }, 10s)) << "green " << shot.count(*tray, k_green) << ", amber " << shot.count(*tray, k_amber);

    open_and_close(*tray, 1, 1);
    EXPECT_EQ(items_of_opening(log(), 1), first);

    // Up from no selection goes to the last item.
    x_.click(tray->x + tray->h / 2, tray->y + tray->h / 2, 3);
    ASSERT_TRUE(test::wait_until([&] { return count_of(log(), "item 10 enabled Quit") == 3; }, 30s)) << log();
    x_.key("Up");
    x_.key("Return");
    EXPECT_EQ(demo->wait(30s), 0) << log();
    // The demo's watcher polls for the menu, so whether it saw the last menu
    // close before the choice ended the program is a matter of timing.
    auto seen = events(log());
    if (seen.size() >= 2 && seen.back() == "choice 10" && seen[seen.size() - 2] == "menu closed") {
      seen.erase(seen.end() - 2);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"wake 1", "menu open", "menu closed", "wake 2", "menu open",
                                              "menu closed", "wake 3", "menu open", "choice 10"}));
  }
  {
    SCOPED_TRACE("timer and close request");
    auto demo = start_demo(200ms);
    ASSERT_TRUE(test::wait_until([&] { return count_of(log(), "wake 3") == 1 || !demo->running(); }, 60s)) << log();
    EXPECT_EQ(count_of(log(), "menu open"), 0u);
    test::Screenshot shot;
    ASSERT_TRUE(wait_for_icon(*demo, shot)) << x_.tree() << log();
    // What taskkill without /F sends: WM_CLOSE to the program's windows.
    auto kill = wine({"taskkill", "/IM", "tray_demo.exe"});
    EXPECT_EQ(demo->wait(30s), 0) << log() << kill->out() << kill->err();
    EXPECT_EQ(count_of(log(), "session end"), 1u) << log();
  }
  {
    SCOPED_TRACE("end of session");
    auto demo = start_demo(10min);
    test::Screenshot shot;
    ASSERT_TRUE(wait_for_icon(*demo, shot)) << x_.tree() << log();
    // Asks every program whether the session may end, then ends it.
    auto end = wine({"wineboot", "--end-session"});
    EXPECT_EQ(demo->wait(30s), 0) << log() << end->err();
    EXPECT_EQ(count_of(log(), "session end"), 1u) << log();
    EXPECT_EQ(end->wait(30s), 0) << end->err();
  }
  {
    SCOPED_TRACE("no display");
    // Wine cannot create a window without an X display: the tray is not
    // built and says which step failed.
    auto env_without_x = env();
    env_without_x["DISPLAY"] = std::nullopt;
    std::filesystem::remove(log_path());
    test::Process demo{{wine_, VEMRA_TRAY_DEMO_EXE, "Z:" + log_path().string()}, env_without_x};
    EXPECT_EQ(demo.wait(60s), 1) << demo.err();
    EXPECT_EQ(log(), "tray failed 3 cannot create the tray's window\n");
  }
}

}  // namespace
}  // namespace vemra
