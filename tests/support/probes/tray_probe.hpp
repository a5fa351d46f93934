// What tests and demos of the Windows tray observe: the pop-up menu this
// process shows, item by item, as the menu itself holds them at that moment.
// Windows only: the GTK tray's menu is read over the session bus instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vemra::probes {

struct ShownMenuItem {
  enum class Kind { Separator, Disabled, Enabled };
  Kind kind;
  std::string text;  // UTF-8; empty for a separator
};

// The items of the pop-up menu this process shows; nothing when none is
// open. An open menu whose items cannot be read gives an empty list.
std::optional<std::vector<ShownMenuItem>> shown_popup_menu();

}  // namespace vemra::probes
