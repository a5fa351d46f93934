// Xvfb and the X tools for tests that drive real windows.
#include "support/x_display.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vemra::test {

using namespace std::chrono_literals;

// Runs a private Xvfb server and drives its windows by starting external X tools and reading back
// their text or pixels. start() has to succeed first: it sets display_, which run() hands to each
// tool as DISPLAY, and the calls for windows, pointer and keyboard go through run(). capture()
// yields a Screenshot whose bytes lie row by row, three per pixel. at() indexes them without a
// bounds check, so count() checks the size and clips the rectangle first.
Pixel Screenshot::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
          static_cast<unsigned char>(rgb[i + 2])};
}

int Screenshot::count(const Rect& r, Pixel colour) const {
  // A capture that failed or came out in another size counts as 0, so a 0 alone does not prove
  // that the colour is absent.
  if (rgb.size() != static_cast<std::size_t>(width) * height * 3) return 0;
  int n = 0;
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height); ++y) {
    for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width); ++x) {
      const Pixel p = at(x, y);
      // Each channel may be off by up to 8: 247 matches 255, 246 does not.
      if (std::abs(p.r - colour.r) <= 8 && std::abs(p.g - colour.g) <= 8 && std::abs(p.b - colour.b) <= 8) ++n;
    }
  }
  return n;
}

std::optional<std::string> XDisplay::missing_tool(const std::vector<std::string>& more) {
  std::vector<std::string> all(std::begin(k_tools), std::end(k_tools));
  all.insert(all.end(), more.begin(), more.end());
  for (const std::string& tool : all) {
    if (!find_tool(tool)) return tool;
  }
  return std::nullopt;
}

XDisplay::XDisplay(int width, int height) : width_(width), height_(height) {
  for (const char* tool : k_tools) {
    // A tool that is not found is left out of the map without an error; missing_tool() is how a
    // caller learns of it.
    if (auto found = find_tool(tool)) tools_[tool] = *found;
  }
}

bool XDisplay::start(std::string& why) {
  server_.reset();
  const std::filesystem::path display_file = tmp_.path() / "display";
  // A number left by an earlier start would end the wait below at once.
  std::filesystem::remove(display_file);
  // Xvfb picks a free display number itself and writes it to fd 3. Another X
  // server starting at the same moment can win the same number; the caller
  // then tries again.
  auto server = std::make_unique<Process>(std::vector<std::string>{
      "/bin/sh", "-c",
      "exec \"$0\" -displayfd 3 -screen 0 " + std::to_string(width_) + "x" + std::to_string(height_) +
          "x24 -nolisten tcp 3>\"$1\"",
      tools_["Xvfb"], display_file.string()});
  // The newline shows that the number is complete; without it a read could catch 1 of 12.
  if (!wait_until([&] { return read_file(display_file).find('\n') != std::string::npos; }, 20s)) {
    why = "Xvfb did not start: " + server->err();
    return false;
  }
  const std::string number = read_file(display_file);
  display_ = ":" + number.substr(0, number.find('\n'));
  // tree() connects through display_, so that is set before this probe. On failure server_ stays
  // null and the local Process ends with this call.
  if (!wait_until([&] { return tree().find("Root window id") != std::string::npos; }, 10s)) {
    why = "Xvfb on " + display_ + " does not answer: " + server->err();
    return false;
  }
  server_ = std::move(server);
  return true;
}

std::string XDisplay::run(std::vector<std::string> argv) {
  if (auto it = tools_.find(argv[0]); it != tools_.end()) {
    argv[0] = it->second;
  } else if (auto found = find_tool(argv[0])) {
    argv[0] = *found;
  }
  Process p{argv, {{"DISPLAY", display_}}};
  p.wait(10s);
  return p.out();
}

std::vector<XDisplay::Window> XDisplay::windows() {
  std::vector<Window> out;
  std::istringstream lines{tree()};
  for (std::string line; std::getline(lines, line);) {
    const auto id_at = line.find("0x");
    const auto q1 = line.find('"');
    const auto q2 = line.find("\": (");
    if (id_at == std::string::npos || q1 == std::string::npos || q2 == std::string::npos || q2 < q1) continue;
    const auto close = line.find(')', q2);
    if (close == std::string::npos) continue;
    Window w;
    w.id = line.substr(id_at, line.find(' ', id_at) - id_at);
    w.title = line.substr(q1 + 1, q2 - q1 - 1);
    // Keeps both parentheses, as in ("name" "class").
    w.wm_class = line.substr(q2 + 3, close - q2 - 2);
    // For 32x30+0+0  +287+1 this reads size 32 by 30, skips the offset within the parent and takes
    // 287,1 as the screen position.
    if (std::sscanf(line.c_str() + close + 1, " %dx%d%*[+-]%*d%*[+-]%*d +%d+%d", &w.screen.w, &w.screen.h,
                    &w.screen.x, &w.screen.y) != 4) {
      continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

bool XDisplay::viewable(const std::string& id) {
  return run({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
}

Screenshot XDisplay::capture() {
  const std::filesystem::path file = tmp_.path() / "screen.rgb";
  // Without this, a failed import would hand back the previous picture.
  std::filesystem::remove(file);
  run({"import", "-window", "root", "-depth", "8", "rgb:" + file.string()});
  return {width_, height_, read_file(file)};
}

void XDisplay::click(int x, int y, int button) {
  run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

void XDisplay::key(const std::string& name) { run({"xdotool", "key", name}); }

}  // namespace vemra::test
