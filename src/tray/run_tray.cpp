// run_tray: builds the tray from the current status and hands the main
// thread to the platform's event loop.
#include "tray/tray.hpp"

#include <chrono>

#include "identity/identity.hpp"
#include "log/fatal.hpp"
#include "platform/notice.hpp"

namespace vemra::tray {

ActionContext product_actions(std::shared_ptr<SharedStatus> status, const identity::ConnectorIdentity& identity,
                              std::string_view cloud_url) {
  return ActionContext{identity.id(),
                       identity.public_key_base64(),
                       web_origin(cloud_url),
                       &platform::open_external,
                       &quit_process,
                       [status] { status->request_pairing(std::chrono::steady_clock::now()); },
                       [](std::string_view title, std::string_view text) {
                         platform::show_notice_detached(title, text);
                       }};
}

Error run_tray(std::shared_ptr<SharedStatus> status, std::shared_ptr<const identity::ConnectorIdentity> identity,
               std::string cloud_url) {
  const TrayView first = view_of(*status);

  platform::TrayOptions options;
  options.app_id = std::string{APP_ID};
  options.tooltip = std::string{TOOLTIP};
  options.menu = build_menu(first);
  options.icon = icon_image(first.state);

  ActionContext context = product_actions(status, *identity, cloud_url);
  TrayController controller{std::move(status), std::move(context), first};

  const platform::TrayFailure failure = platform::run_tray_loop(options, controller);
  if (const auto step = failure_step(failure.stage)) fatal(*step, failure.message);
  return Error{failure.message};
}

}  // namespace vemra::tray
