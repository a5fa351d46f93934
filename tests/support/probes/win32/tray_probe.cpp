// Windows: the open pop-up menu is a top-level window of class #32768
// belonging to this process; MN_GETHMENU gives its menu.
#include "support/probes/tray_probe.hpp"

#include "platform/win32/utf.hpp"

namespace vemra::probes {
namespace {

// The visible pop-up menu window of this process, if any.
HWND open_menu_window() {
  HWND found = nullptr;
  for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, L"#32768", nullptr)) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w)) found = w;
  }
  return found;
}

}  // namespace

std::optional<std::vector<ShownMenuItem>> shown_popup_menu() {
  const HWND window = open_menu_window();
  if (window == nullptr) return std::nullopt;
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(window, MN_GETHMENU, 0, 0, SMTO_NORMAL, 2000, &result);
  const HMENU menu = reinterpret_cast<HMENU>(result);
  std::vector<ShownMenuItem> items;
  const int count = menu != nullptr ? ::GetMenuItemCount(menu) : 0;
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) info.cch = 0;
    const auto kind = (info.fType & MFT_SEPARATOR) != 0  ? ShownMenuItem::Kind::Separator
                      : (info.fState & MFS_DISABLED) != 0 ? ShownMenuItem::Kind::Disabled
                                                          : ShownMenuItem::Kind::Enabled;
    items.push_back({kind, platform::win32::narrow(std::wstring_view{text, info.cch})});
  }
  return items;
}

}  // namespace vemra::probes
