// A Windows program that runs the connector's tray backend with the real
// menu texts and icons but no connector behind it, for tests and screenshots
// under wine. It writes what happens to a log file, one line per event:
//   wake N                    the handler woke (timer or menu opening)
//   choice N                  item N was chosen
//   session end               log-off, shut-down or a close request
//   menu open                 the pop-up menu appeared, followed by
//   item N <flags> <text>     each of its items as the menu holds it
//   menu closed               the menu went away
//   tray failed <stage> <text>
// Usage: tray_demo.exe <log file> [wake interval in ms] [--change]
//
// The menu and icon start as the connector's do while it is disconnected.
// With --change the first wake turns the icon's dot green, disables "Pair
// with Vemra" and sets both status lines, one of them with an "&"; other
// wakes change nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/vendor.hpp"
#include "platform/shell.hpp"
#include "support/probes/tray_probe.hpp"
#include "tray/icon.hpp"
#include "tray/tray.hpp"

namespace {

using namespace vemra;

class Log {
 public:
  explicit Log(const char* path) : path_(path) {}

  void line(const std::string& text) {
    std::lock_guard lock{mu_};
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
      std::fprintf(f, "%s\n", text.c_str());
      std::fclose(f);
    }
  }

 private:
  std::string path_;
  std::mutex mu_;
};

platform::TrayImage image(tray::TrayState state) {
  const auto pixels = tray::render_icon(state);
  return {tray::ICON_SIZE, tray::ICON_SIZE, {pixels.begin(), pixels.end()}};
}

class DemoHandler final : public platform::TrayHandler {
 public:
  DemoHandler(Log& log, bool change) : log_(log), change_(change) {}

  void on_wake(platform::TrayControls& controls) override {
    log_.line("wake " + std::to_string(++wakes_));
    if (!change_ || wakes_ != 1) return;
    controls.set_text(tray::CONNECTION_ITEM, "Disconnected: proxy & TLS refused");
    controls.set_text(tray::TALLY_ITEM, "Tally: Online (2 companies)");
    controls.set_enabled(tray::PAIR_ITEM, false);
    (void)controls.set_icon(image(tray::TrayState::Connected));
  }

  void on_choice(std::size_t item, platform::TrayControls& controls) override {
    log_.line("choice " + std::to_string(item));
    if (item == 10) {
      controls.remove_icon();
      std::_Exit(0);
    }
  }

  void on_session_end() override {
    log_.line("session end");
    std::_Exit(0);
  }

 private:
  Log& log_;
  bool change_;
  int wakes_ = 0;
};

// Logs each opening of the menu with its items as they are at that moment,
// read from the menu the window shows.
void watch_menu(Log& log) {
  bool open = false;
  for (;;) {
    const auto items = probes::shown_popup_menu();
    if (items && !open) {
      log.line("menu open");
      for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        const char* flags = item.kind == probes::ShownMenuItem::Kind::Separator ? "separator"
                            : item.kind == probes::ShownMenuItem::Kind::Disabled ? "disabled"
                                                                                 : "enabled";
        log.line("item " + std::to_string(i) + " " + flags + " " + item.text);
      }
    } else if (!items && open) {
      log.line("menu closed");
    }
    open = items.has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Log log{argv[1]};
  const long wake_ms = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;

  const auto disconnected = tray::TrayState::Disconnected;
  platform::TrayOptions options;
  options.app_id = std::string{tray::APP_ID};
  options.tooltip = std::string{tray::TOOLTIP};
  using platform::TrayItemKind;
  options.menu = {
      {TrayItemKind::Label, std::string{PRODUCT_TITLE}, false},
      {TrayItemKind::Separator, {}, false},
      {TrayItemKind::Label, "Disconnected \u2014 reconnecting...", false},
      {TrayItemKind::Label, "Tally: Offline", false},
      {TrayItemKind::Separator, {}, false},
      {TrayItemKind::Action, "Pair with Vemra", true},
      {TrayItemKind::Action, "Open Vemra AI", true},
      {TrayItemKind::Action, "Open data folder", true},
      {TrayItemKind::Action, "View logs", true},
      {TrayItemKind::Separator, {}, false},
      {TrayItemKind::Action, "Quit", true},
  };
  options.icon = image(disconnected);
  options.wake_interval = std::chrono::milliseconds{wake_ms};

  std::thread{[&log] { watch_menu(log); }}.detach();
  DemoHandler handler{log, argc > 3 && std::string{argv[3]} == "--change"};
  const platform::TrayFailure failure = platform::run_tray_loop(options, handler);
  log.line("tray failed " + std::to_string(static_cast<int>(failure.stage)) + " " + failure.message);
  return 1;
}
