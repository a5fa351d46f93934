// The tray: its menu, what each choice does, the handler that keeps the icon
// and the status lines in step with SharedStatus, and run_tray.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/shared_status.hpp"
#include "platform/shell.hpp"
#include "tray/registration.hpp"
#include "tray/status.hpp"

namespace vemra::identity {
class ConnectorIdentity;
}

namespace vemra::tray {

inline constexpr std::string_view TOOLTIP = "Vemra AI \u2014 Tally Connector";
inline constexpr std::string_view APP_ID = "vemra-tally-connector";

// Positions of the items the handler changes or recognises.
inline constexpr std::size_t CONNECTION_ITEM = 2;
inline constexpr std::size_t TALLY_ITEM = 3;
inline constexpr std::size_t PAIR_ITEM = 5;
inline constexpr std::size_t MENU_ITEMS = 11;

// The eleven items in order, with their enabled state for `view`.
std::vector<platform::TrayItem> build_menu(const TrayView& view);

enum class Action { Pair, OpenWebApp, OpenDataFolder, ViewLogs, Quit };

// The action of the item at `position`, or nothing for captions, status
// lines and separators.
std::optional<Action> action_at(std::size_t position);

platform::TrayImage icon_image(TrayState state);

// Puts a message in front of the user (platform::show_notice_detached in
// the product) without holding up the caller.
using Notifier = std::function<void(std::string_view title, std::string_view text)>;

// What the actions need from outside; all but the three texts are
// replaceable so tests can watch them.
struct ActionContext {
  std::string connector_id;
  std::string public_key_base64;
  std::string origin;  // web_origin of the cloud URL
  Opener open;
  std::function<void()> quit;
  // Tells the cloud link that the user is about to register the connector.
  std::function<void()> pairing_requested;
  Notifier notify;
};

// The product's actions for this connector: the platform's opener and
// notice, Quit ending the process, Pair recorded in `status`.
ActionContext product_actions(std::shared_ptr<SharedStatus> status, const identity::ConnectorIdentity& identity,
                              std::string_view cloud_url);

// Quit ends the process at once with status 0; the other four open a folder,
// a file or a page. Pair first tells the cloud link, then opens the
// registration page (which logs its own failure). A log that cannot be
// opened is logged and shown with its full path, so the user can find it by
// hand; the other failures are ignored.
void carry_out(Action action, const ActionContext& context);

// Flushes the log and ends the process with status 0.
[[noreturn]] void quit_process();

// The loop's handler: on every wake it re-reads the status and changes what
// differs from what is shown; on a choice it carries out the item's action.
class TrayController final : public platform::TrayHandler {
 public:
  TrayController(std::shared_ptr<const SharedStatus> status, ActionContext context, TrayView shown);

  void on_wake(platform::TrayControls& controls) override;
  void on_choice(std::size_t item, platform::TrayControls& controls) override;
  void on_session_end() override;

  const TrayView& shown() const { return shown_; }

 private:
  std::shared_ptr<const SharedStatus> status_;
  ActionContext context_;
  TrayView shown_;
};

// The start-up message for a tray that could not be built, or nothing when
// the stage only means there is no usable display or the tray's code could
// not be loaded (run headless instead).
std::optional<std::string_view> failure_step(platform::TrayStage stage);

// Builds the tray and runs its event loop on the main thread. Does not return
// while the tray runs; stops the process when the tray cannot be built.
// Returns only when no windowing system can be used here, with the reason,
// so the caller can go on without a tray.
Error run_tray(std::shared_ptr<SharedStatus> status, std::shared_ptr<const identity::ConnectorIdentity> identity,
               std::string cloud_url);

}  // namespace vemra::tray
