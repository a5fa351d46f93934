// What the tray shows about SharedStatus: the three-valued state, the two
// status lines, and the decision of what to change when the record moved.
#pragma once

#include <optional>
#include <string>

#include "core/shared_status.hpp"

namespace vemra::tray {

enum class TrayState : int { NotPaired = 0, Disconnected = 1, Connected = 2 };

TrayState tray_state(const StatusSnapshot& s);
std::string connection_line(const StatusSnapshot& s);
std::string tally_line(const StatusSnapshot& s);

// The same, each read under the record's read lock.
TrayState tray_state(const SharedStatus& status);
std::string connection_line(const SharedStatus& status);
std::string tally_line(const SharedStatus& status);

// Everything the tray derives from the record.
struct TrayView {
  TrayState state = TrayState::NotPaired;
  std::string connection;
  std::string tally;

  friend bool operator==(const TrayView&, const TrayView&) = default;
};

TrayView view_of(const StatusSnapshot& s);
// One read lock for all three values, so they describe the same moment.
TrayView view_of(const SharedStatus& status);

// "Pair with Vemra" is offered until the connector is connected.
bool pair_enabled(TrayState state);

// What to change on screen to go from `shown` to `now`. Each status line is
// set whenever its text differs from what is shown, not only when the state
// changes, so a new company count, Tally going offline or a new error is
// visible at the next refresh.
struct TrayChanges {
  std::optional<TrayState> icon;
  std::optional<std::string> connection;
  std::optional<std::string> tally;
  std::optional<bool> pair_enabled;

  bool empty() const { return !icon && !connection && !tally && !pair_enabled; }
  friend bool operator==(const TrayChanges&, const TrayChanges&) = default;
};

TrayChanges refresh(const TrayView& shown, const TrayView& now);

}  // namespace vemra::tray
