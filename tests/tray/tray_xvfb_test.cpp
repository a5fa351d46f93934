// The real binary's tray under a headless X server with a real system tray
// (trayer): the icon embeds, shows the state's colour, its menu opens and
// Quit ends the process with status 0. Also: a display that cannot be opened
// leaves the connector running headless.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "support/test_support.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs{path != nullptr ? path : "/usr/bin:/bin"};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path{dir} / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Pixel {
  int r, g, b;
};

class TrayUnderX : public ::testing::Test {
 protected:
  static constexpr int SCREEN_W = 480;
  static constexpr int SCREEN_H = 320;

  void SetUp() override {
    for (const char* tool : {"Xvfb", "trayer", "xwininfo", "xdotool", "import"}) {
      auto found = find_tool(tool);
      if (!found) GTEST_SKIP() << tool << " is not installed";
      tools_[tool] = *found;
    }
    // Xvfb picks a free display number itself and writes it to fd 3.
    const fs::path display_file = tmp_.path() / "display";
    xvfb_ = std::make_unique<test::Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec \"$0\" -displayfd 3 -screen 0 " + std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) +
            "x24 -nolisten tcp 3>\"$1\"",
        tools_["Xvfb"], display_file.string()});
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(display_file).find('\n') != std::string::npos; }, 20s))
        << xvfb_->err();
    display_ = ":" + test::read_file(display_file).substr(0, test::read_file(display_file).find('\n'));

    trayer_ = std::make_unique<test::Process>(
        std::vector<std::string>{tools_["trayer"], "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--transparent", "false", "--tint", "0x303030", "--SetDockType",
                                 "true"},
        x_env());
    ASSERT_TRUE(test::wait_until([&] { return tree().find("(\"panel\" \"trayer\")") != std::string::npos; }, 20s))
        << trayer_->err();

    fs::create_directories(data());
    // Nothing listens on this port, so the connector stays disconnected.
    test::write_file(data() / "config.toml", "legacy_https = false\ncloud_url = \"ws://127.0.0.1:" +
                                                 std::to_string(test::free_port()) + "/ws/connector\"\n");
  }

  fs::path data() const { return tmp_.path() / "VemraAI" / "VuvuzAzidizaro"; }

  test::Process::Env x_env() const {
    return {{"DISPLAY", display_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            // No session bus: the icon must go to the XEmbed tray, and GLib
            // must not start a bus of its own.
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"XDG_RUNTIME_DIR", tmp_.path().string()},
            {"NO_AT_BRIDGE", "1"},
            {"HOME", tmp_.path().string()}};
  }

  test::Process::Env app_env() const {
    auto env = x_env();
    env["LOCALAPPDATA"] = tmp_.path().string();
    env["APPDATA"] = std::nullopt;
    env["NO_COLOR"] = "1";
    return env;
  }

  std::string run(std::vector<std::string> argv) {
    argv[0] = tools_[argv[0]];
    test::Process p{argv, x_env()};
    p.wait(10s);
    return p.out();
  }

  std::string tree() { return run({"xwininfo", "-root", "-tree"}); }

  // The icon's window inside the tray, found by its title (the tooltip) and
  // class, with its position on the screen.
  std::optional<Rect> icon_window() {
    static const std::regex line{
        "(0x[0-9a-f]+) \"Vemra AI \xE2\x80\x94 Tally Connector\": \\(\"vemra-tally-connector\" "
        "\"vemra-tally-connector\"\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"};
    std::smatch m;
    const std::string t = tree();
    if (!std::regex_search(t, m, line)) return std::nullopt;
    return Rect{std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
  }

  // The menu: a viewable top-level window of the connector, taller than a
  // tray icon.
  std::optional<Rect> open_menu() {
    static const std::regex line{
        "(0x[0-9a-f]+) \"[^\"]*\": \\(\"vemra-tally-connector\" \"Vemra-tally-connector\"\\)\\s+(\\d+)x(\\d+)"
        "\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"};
    const std::string t = tree();
    for (auto it = std::sregex_iterator(t.begin(), t.end(), line); it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      const Rect r{std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
      if (r.h < 100) continue;
      if (run({"xwininfo", "-id", m[1]}).find("Map State: IsViewable") != std::string::npos) return r;
    }
    return std::nullopt;
  }

  // The whole screen as 8-bit RGB.
  std::string capture() {
    const fs::path file = tmp_.path() / "screen.rgb";
    fs::remove(file);
    run({"import", "-window", "root", "-depth", "8", "rgb:" + file.string()});
    return test::read_file(file);
  }

  static Pixel at(const std::string& screen, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * SCREEN_W + x) * 3;
    return {static_cast<unsigned char>(screen[i]), static_cast<unsigned char>(screen[i + 1]),
            static_cast<unsigned char>(screen[i + 2])};
  }

  // Pixels within `r` close to `colour`.
  static int count(const std::string& screen, const Rect& r, Pixel colour) {
    if (screen.size() != static_cast<std::size_t>(SCREEN_W) * SCREEN_H * 3) return 0;
    int n = 0;
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, SCREEN_H); ++y) {
      for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, SCREEN_W); ++x) {
        const Pixel p = at(screen, x, y);
        if (std::abs(p.r - colour.r) <= 8 && std::abs(p.g - colour.g) <= 8 && std::abs(p.b - colour.b) <= 8) ++n;
      }
    }
    return n;
  }

  void click(int x, int y) {
    run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }

  test::TempDir tmp_;
  std::map<std::string, std::string> tools_;
  std::string display_;
  // Destroyed in reverse: the connector first, then the tray, then X.
  std::unique_ptr<test::Process> xvfb_;
  std::unique_ptr<test::Process> trayer_;
};

TEST_F(TrayUnderX, IconEmbedsShowsTheStateAndItsMenuQuits) {
  test::Process app{{VEMRA_BINARY}, app_env()};

  std::optional<Rect> icon;
  ASSERT_TRUE(test::wait_until([&] { return (icon = icon_window()).has_value() || !app.running(); }, 30s));
  ASSERT_TRUE(icon) << "not embedded\n" << tree() << app.err();
  // Embedded: inside trayer's panel at the top right, not a window of its own.
  EXPECT_LT(icon->y, 32);
  EXPECT_GT(icon->x, SCREEN_W / 2);

  // Paired (the identity was just created) and not connected: the amber dot
  // on the icon's green background.
  const Pixel amber{245, 166, 35};
  const Pixel background{197, 232, 77};
  std::string screen;
  EXPECT_TRUE(test::wait_until([&] {
    screen = capture();
    return count(screen, *icon, amber) >= 10 && count(screen, *icon, background) >= 300;
  }, 15s)) << "amber " << count(screen, *icon, amber) << ", background " << count(screen, *icon, background);
  EXPECT_EQ(count(screen, *icon, Pixel{239, 68, 68}), 0);
  EXPECT_EQ(count(screen, *icon, Pixel{34, 197, 94}), 0);

  ASSERT_FALSE(open_menu());
  std::optional<Rect> menu;
  ASSERT_TRUE(test::wait_until([&] {
    click(icon->x + icon->w / 2, icon->y + icon->h / 2);
    return test::wait_until([&] { return (menu = open_menu()).has_value(); }, 3s);
  }, 20s)) << tree();
  // The menu is drawn where the screen showed nothing before.
  const std::string before = screen;
  std::string after;
  EXPECT_TRUE(test::wait_until([&] {
    after = capture();
    int changed = 0;
    for (int y = menu->y; y < menu->y + menu->h && y < SCREEN_H; y += 4) {
      for (int x = menu->x; x < menu->x + menu->w && x < SCREEN_W; x += 4) {
        const Pixel a = at(before, x, y), b = at(after, x, y);
        if (a.r != b.r || a.g != b.g || a.b != b.b) ++changed;
      }
    }
    return changed > (menu->w / 4) * (menu->h / 4) / 2;
  }, 10s));

  // Quit is the last item.
  click(menu->x + menu->w / 2, menu->y + menu->h - 12);
  EXPECT_EQ(app.wait(15s), 0) << app.err();
}

TEST(TrayWithoutDisplay, UnreachableDisplayRunsHeadless) {
  test::TempDir tmp;
  // A display number with no server behind it.
  int n = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  test::Process app{{VEMRA_BINARY},
                    {{"LOCALAPPDATA", tmp.path().string()},
                     {"APPDATA", std::nullopt},
                     {"HOME", tmp.path().string()},
                     {"DISPLAY", ":" + std::to_string(n)},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"NO_COLOR", "1"}}};
  const fs::path log = tmp.path() / "VemraAI" / "VuvuzAzidizaro" / "connector.log";
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(log).find("running headless") != std::string::npos; }, 30s))
      << app.err();
  EXPECT_NE(test::read_file(log).find("WARN vemra_tally: cannot start the tray: cannot open the display"),
            std::string::npos)
      << test::read_file(log);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0) << app.err();
}

}  // namespace
}  // namespace vemra
