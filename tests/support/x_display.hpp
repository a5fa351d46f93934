// A headless X server (Xvfb) for tests that drive real windows, with the X
// tools that look at it and act on it: the window tree (xwininfo),
// screenshots (import), the pointer and the keyboard (xdotool).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vemra::test {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Pixel {
  int r, g, b;
};

// The whole screen as 8-bit RGB.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::string rgb;

  Pixel at(int x, int y) const;
  // Pixels within `r` close to `colour`.
  int count(const Rect& r, Pixel colour) const;
};

class XDisplay {
 public:
  // One line of `xwininfo -root -tree`:
  //   0x40000b "title": ("name" "class")  32x30+0+0  +287+1
  struct Window {
    std::string id, title, wm_class;
    Rect screen;
  };

  // The X programs every test of this kind needs.
  static constexpr const char* k_tools[] = {"Xvfb", "xwininfo", "xdotool", "import"};

  // The first of k_tools (or of `more`) that is not installed, if any.
  static std::optional<std::string> missing_tool(const std::vector<std::string>& more = {});

  XDisplay(int width, int height);
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Starts the server on a display number it picks itself; false (with the
  // reason) when it did not come up.
  bool start(std::string& why);

  const std::string& name() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Runs an X tool (looked up on PATH) against this display; its output.
  std::string run(std::vector<std::string> argv);
  std::string tree() { return run({"xwininfo", "-root", "-tree"}); }
  std::vector<Window> windows();
  bool viewable(const std::string& id);
  Screenshot capture();
  void click(int x, int y, int button = 1);
  void key(const std::string& name);

 private:
  int width_;
  int height_;
  TempDir tmp_;
  std::string display_;
  std::map<std::string, std::string> tools_;
  std::unique_ptr<Process> server_;
};

}  // namespace vemra::test
