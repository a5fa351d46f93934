// Windows: a placeholder for the notification-area icon until its real
// backend is built; it reports that no tray can be shown, so the connector
// runs without one.
#include "platform/shell.hpp"

namespace vemra::platform {

TrayFailure run_tray_loop(const TraySpec&, TrayHandler&) {
  return {TrayStage::Display, "the Windows notification-area icon is not built into this version"};
}

}  // namespace vemra::platform
