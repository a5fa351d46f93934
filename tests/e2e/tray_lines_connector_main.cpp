// A test build of the connector for runs without a display, standing in for
// the tray: it prints the tray's two status lines on standard output each
// time they change ("tray: <connection line> | <Tally line>"), and chooses
// "Pair with Vemra" whenever a file named choose-pair appears in its data
// directory (it removes the file). Its opener prints "open: <target>" instead
// of starting a browser. Everything else is the product's start-up.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/main.hpp"
#include "config/data_dir.hpp"
#include "tray/status.hpp"
#include "tray/tray.hpp"

int main() {
  using namespace vemra;
  StartupHooks hooks;
  hooks.beside_tray = [](std::shared_ptr<SharedStatus> status, tray::ActionContext actions) {
    actions.open = [](const std::string& target) -> Status {
      std::printf("open: %s\n", target.c_str());
      std::fflush(stdout);
      return Unit{};
    };
    std::thread{[status, actions = std::move(actions)] {
      const std::filesystem::path choice = data_dir() / "choose-pair";
      std::string shown;
      for (;;) {
        const StatusSnapshot now = status->snapshot();
        const std::string lines = tray::connection_line(now) + " | " + tray::tally_line(now);
        if (lines != shown) {
          std::printf("tray: %s\n", lines.c_str());
          std::fflush(stdout);
          shown = lines;
        }
        std::error_code ec;
        if (std::filesystem::remove(choice, ec)) tray::carry_out(tray::Action::Pair, actions);
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
      }
    }}.detach();
  };
  run_connector(std::move(hooks));
}
