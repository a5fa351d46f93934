// The desktop shell seen by the connector: opening things with the user's
// default handler, and a notification-area icon with a pop-up menu. Each
// operating system implements this header (linux/: xdg-open, and GTK in a
// module loaded only when there is a display; win32/: ShellExecute and
// Shell_NotifyIcon).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vemra::platform {

// Opens a folder, a file or a URL with the user's default handler, without a
// console window. Returns once the handler has been started; the error's text
// says why it could not be.
Status open_external(const std::string& target);

enum class TrayItemKind { Label, Separator, Action };

struct TrayItem {
  TrayItemKind kind = TrayItemKind::Label;
  std::string text;
  bool enabled = false;
};

// Rows from top to bottom, 4 bytes per pixel: red, green, blue, alpha.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The image resampled to width x height with a box filter: each new pixel is
// the average of the source area it covers, weighted by alpha, so whole-number
// enlargements repeat pixels exactly, reductions blend what they cut through
// rather than dropping rows, and a transparent pixel's colour never bleeds
// into its neighbours. An empty image for an inconsistent source or size.
TrayImage scaled(const TrayImage& image, int width, int height);

// What the tray's handler may change while the loop runs; items are numbered
// by their position in TrayOptions::menu.
class TrayControls {
 public:
  virtual ~TrayControls() = default;
  virtual void set_text(std::size_t item, const std::string& text) = 0;
  virtual void set_enabled(std::size_t item, bool enabled) = 0;
  // False when the image could not be made or set; the old one stays.
  virtual bool set_icon(const TrayImage& image) = 0;
  // Takes the icon out of the notification area because the process is about
  // to end. Windows keeps the icon of an ended process until the pointer
  // passes over it; X trays drop it with the process's window by themselves.
  virtual void remove_icon() {}
};

// Runs on the loop's thread.
class TrayHandler {
 public:
  virtual ~TrayHandler() = default;
  // At least once per TrayOptions::wake_interval, and when the menu is about to
  // open.
  virtual void on_wake(TrayControls& controls) = 0;
  // An Action item was chosen.
  virtual void on_choice(std::size_t item, TrayControls& controls) = 0;
  // The user's session is ending (log-off, shut-down) or the program was
  // asked to close; the icon has already been removed. Ends the process with
  // status 0 as Quit does. Should it return, the tray shows its icon again
  // and goes on.
  virtual void on_session_end() = 0;
};

struct TrayOptions {
  std::string app_id;   // names the icon's window/indicator
  std::string tooltip;  // fixed for the life of the icon
  std::vector<TrayItem> menu;
  TrayImage icon;
  std::chrono::milliseconds wake_interval{1000};
};

// Where building the tray stopped. Display: the windowing system cannot be
// used here at all (no display, or the toolkit would not start). Module: the
// tray's own code could not be loaded (on Linux the toolkit lives in a module
// loaded only when there is a display; it is missing or broken). In both the
// caller may go on without a tray; the other stages are real failures.
// (Module comes last so the stages' numbers, which tools print, stay as they were.)
enum class TrayStage { Display, Menu, Icon, TrayIcon, Module };

struct TrayFailure {
  TrayStage stage = TrayStage::Display;
  std::string message;
};

// Builds the icon and its menu and runs the event loop on the calling thread,
// which must be the process's main thread. Returns only when the tray could
// not be built.
TrayFailure run_tray_loop(const TrayOptions& options, TrayHandler& handler);

}  // namespace vemra::platform
