// Status lines and state of the tray, derived from SharedStatus.
#include "tray/status.hpp"

#include <fmt/format.h>

namespace vemra::tray {

// Pairing is tested first, so an unpaired record gives NotPaired even if its connected flag is
// set.
TrayState tray_state(const StatusSnapshot& s) {
  if (!s.paired) return TrayState::NotPaired;
  return s.connected ? TrayState::Connected : TrayState::Disconnected;
}

// Tests pairing and connection in the same order as tray_state, so the text agrees with the icon.
// The last error shows only when paired and disconnected; one left over from earlier is ignored
// once connected.
std::string connection_line(const StatusSnapshot& s) {
  if (!s.paired) return "Not paired";
  if (s.connected) return "Connected to Vemra";
  if (!s.last_error) return "Disconnected \u2014 reconnecting...";
  return "Disconnected: " + *s.last_error;
}

// Companies count only while Tally is online: three of them give "Tally: Online (3 companies)",
// but "Tally: Offline" once it goes away.
std::string tally_line(const StatusSnapshot& s) {
  if (!s.tally_online) return "Tally: Offline";
  if (s.companies.empty()) return "Tally: Online";
  // The plural is kept for one company too.
  return fmt::format("Tally: Online ({} companies)", s.companies.size());
}

TrayState tray_state(const SharedStatus& status) {
  return status.read([](const StatusSnapshot& s) { return tray_state(s); });
}

std::string connection_line(const SharedStatus& status) {
  return status.read([](const StatusSnapshot& s) { return connection_line(s); });
}

std::string tally_line(const SharedStatus& status) {
  return status.read([](const StatusSnapshot& s) { return tally_line(s); });
}

TrayView view_of(const StatusSnapshot& s) { return TrayView{tray_state(s), connection_line(s), tally_line(s)}; }

// The lambda picks the snapshot overload, which takes no lock. Calling the SharedStatus overloads
// inside it would read the record again within a read.
TrayView view_of(const SharedStatus& status) {
  return status.read([](const StatusSnapshot& s) { return view_of(s); });
}

bool pair_enabled(TrayState state) { return state != TrayState::Connected; }

TrayChanges refresh(const TrayView& shown, const TrayView& now) {
  TrayChanges c;
  if (now.state != shown.state) {
    c.icon = now.state;
    // The pair item changes only when the state enters or leaves Connected. Disconnected to
    // Connected sets it to false, while NotPaired to Disconnected changes the icon and leaves this
    // field empty.
    if (pair_enabled(now.state) != pair_enabled(shown.state)) c.pair_enabled = pair_enabled(now.state);
  }
  if (now.connection != shown.connection) c.connection = now.connection;
  if (now.tally != shown.tally) c.tally = now.tally;
  return c;
}

}  // namespace vemra::tray
