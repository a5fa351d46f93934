// The tray's menu, actions and handler, with no windowing code of their own.
#include "tray/tray.hpp"

#include <cstdlib>

#include "config/data_dir.hpp"
#include "core/utf8_path.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "core/vendor.hpp"
#include "tray/icon.hpp"

namespace vemra::tray {

// The order is a contract: separators take up positions too, and CONNECTION_ITEM, TALLY_ITEM,
// PAIR_ITEM and the numbers in action_at all index into this list. Inserting or moving an entry
// means updating them together.
std::vector<platform::TrayItem> build_menu(const TrayView& view) {
  using platform::TrayItemKind;
  const auto label = [](std::string text) { return platform::TrayItem{TrayItemKind::Label, std::move(text), false}; };
  const auto action = [](std::string text, bool enabled) {
    return platform::TrayItem{TrayItemKind::Action, std::move(text), enabled};
  };
  const platform::TrayItem separator{TrayItemKind::Separator, {}, false};
  return {
      label(std::string{PRODUCT_TITLE}),
      separator,
      label(view.connection),
      label(view.tally),
      separator,
      action("Pair with Vemra", pair_enabled(view.state)),
      action("Open Vemra AI", true),
      action("Open data folder", true),
      action("View logs", true),
      separator,
      action("Quit", true),
  };
}

// Positions count from 0 as in build_menu, so 9, the separator before Quit, falls to the default
// like any position past the end.
std::optional<Action> action_at(std::size_t position) {
  switch (position) {
    case PAIR_ITEM: return Action::Pair;
    case 6: return Action::OpenWebApp;
    case 7: return Action::OpenDataFolder;
    case 8: return Action::ViewLogs;
    case 10: return Action::Quit;
    default: return std::nullopt;
  }
}

// Copies the fixed array into a vector of 32 * 32 * 4 = 4096 bytes, which the returned image owns.
platform::TrayImage icon_image(TrayState state) {
  const auto pixels = render_icon(state);
  return {ICON_SIZE, ICON_SIZE, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

void carry_out(Action action, const ActionContext& context) {
  switch (action) {
    case Action::Quit:
      context.quit();
      return;
    case Action::OpenDataFolder:
      (void)context.open(utf8_of(data_dir()));
      return;
    case Action::ViewLogs: {
      const std::string path = utf8_of(data_dir() / "connector.log");
      const Status opened = context.open(path);
      if (!opened) {
        log::error(log::TARGET_MAIN, "cannot open the log {}: {}", path, opened.error().message());
        if (context.notify) {
          context.notify(PRODUCT_NAME, "The log could not be opened (" + opened.error().message() +
                                           ").\n\nIt is this file:\n" + path);
        }
      }
      return;
    }
    case Action::OpenWebApp:
      (void)context.open(std::string{WEB_APP_URL});
      return;
    case Action::Pair:
      if (context.pairing_requested) context.pairing_requested();
      open_registration_page(context.connector_id, context.public_key_base64, context.origin, context.open);
      return;
  }
}

// The result decides how run_tray ends: a step name goes to fatal with the failure's message,
// while nothing lets run_tray return the error to its caller.
std::optional<std::string_view> failure_step(platform::TrayStage stage) {
  switch (stage) {
    case platform::TrayStage::Display:
    case platform::TrayStage::Module: return std::nullopt;
    case platform::TrayStage::Menu: return "append menu items";
    case platform::TrayStage::Icon: return "build icon";
    case platform::TrayStage::TrayIcon: return "build tray icon";
  }
  return "build tray icon";
}

void quit_process() { quit_now(); }

// `shown` must be the view the menu and icon were built from, because on_wake sends only
// differences from it. run_tray uses one view for both, so a status change made in between appears
// at the first wake.
TrayController::TrayController(std::shared_ptr<const SharedStatus> status, ActionContext context, TrayView shown)
    : status_(std::move(status)), context_(std::move(context)), shown_(std::move(shown)) {}

void TrayController::on_wake(platform::TrayControls& controls) {
  // The view is a copy, so the record's read lock is released before any of the controls are
  // called.
  TrayView now = view_of(*status_);
  const TrayChanges changes = refresh(shown_, now);
  // A new image that cannot be made or set leaves the old one; the state is
  // still taken as shown, as the lines are.
  if (changes.icon) (void)controls.set_icon(icon_image(*changes.icon));
  if (changes.connection) controls.set_text(CONNECTION_ITEM, *changes.connection);
  if (changes.tally) controls.set_text(TALLY_ITEM, *changes.tally);
  if (changes.pair_enabled) controls.set_enabled(PAIR_ITEM, *changes.pair_enabled);
  // Stored last, since refresh needs the old view to compare against. The next wake then repeats
  // nothing already sent.
  shown_ = std::move(now);
}

void TrayController::on_choice(std::size_t item, platform::TrayControls& controls) {
  // The status first, so an action never works from a stale view.
  on_wake(controls);
  const auto action = action_at(item);
  // Captions, status lines and separators stop here, having only refreshed the view.
  if (!action) return;
  if (*action == Action::Quit) {
    // The last line of a run the user ended, so the log tells it from a crash.
    log::info(log::TARGET_MAIN, "Quit chosen from the tray menu; the connector stops");
    // This has to come before carry_out, because quitting ends the process and leaves no later
    // chance to remove the icon.
    controls.remove_icon();
  }
  carry_out(*action, context_);
}

// Receives no controls, so it goes straight to the quit action without refreshing the status first
// as on_choice does.
void TrayController::on_session_end() {
  log::info(log::TARGET_MAIN, "the session is ending or the connector was asked to close; the connector stops");
  carry_out(Action::Quit, context_);
}

}  // namespace vemra::tray
