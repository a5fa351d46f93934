// Windows: the notification-area icon with Shell_NotifyIconW, owned by a
// hidden top-level window whose messages the main thread handles.
#include "platform/shell.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

namespace vemra::platform {
namespace {

// The message Explorer sends about our icon, and the icon's number: one icon
// per window, so any number serves.
constexpr UINT k_notify_message = WM_APP + 1;
constexpr UINT k_icon_id = 1;
constexpr UINT_PTR k_wake_timer = 1;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Bytes that are not UTF-8 become U+FFFD rather than failing the call.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for an error code, e.g. "Invalid window handle.".
std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring{buffer, n} : std::wstring{};
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

// Some failures (a window without a display under wine) set no error code,
// whose text would read as success.
std::string failed(const std::string& what) {
  const DWORD code = GetLastError();
  return code == ERROR_SUCCESS ? what : what + ": " + system_error_text(code);
}

// Menus take "&" as the mark of the next letter's shortcut and a tab as the
// start of a right-aligned column; a status line shows both as written.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (const wchar_t c : widen(text)) {
    if (c == L'&') out += L'&';
    out += c == L'\t' ? L' ' : c;
  }
  return out;
}

// Icons are 32-bit BGRA with straight (not premultiplied) alpha; the mask is
// unused for such icons but must exist.
HICON make_icon(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = image.width;
  info.bmiHeader.biHeight = -image.height;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // Monochrome rows are padded to 16 bits.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>((image.width + 15) / 16 * 2) * image.height, 0);
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, zeros.data());
  HICON icon = nullptr;
  if (mask != nullptr) {
    ICONINFO parts{TRUE, 0, 0, mask, colour};
    icon = CreateIconIndirect(&parts);
  }
  const DWORD error = GetLastError();
  if (mask != nullptr) DeleteObject(mask);
  DeleteObject(colour);
  SetLastError(error);
  return icon;
}

class Win32Tray final : public TrayControls {
 public:
  Win32Tray(const TrayOptions& options, TrayHandler& handler) : options_(options), handler_(handler) {}

  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  ~Win32Tray() override {
    remove_icon();
    if (window_ != nullptr) {
      KillTimer(window_, k_wake_timer);
      DestroyWindow(window_);
    }
    if (menu_ != nullptr) DestroyMenu(menu_);
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  void set_text(std::size_t item, const std::string& text) override {
    if (item >= options_.menu.size() || options_.menu[item].kind == TrayItemKind::Separator) return;
    std::wstring wide = menu_text(text);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = wide.data();
    SetMenuItemInfoW(menu_, command_of(item), FALSE, &info);
  }

  void set_enabled(std::size_t item, bool enabled) override {
    if (item >= options_.menu.size() || options_.menu[item].kind == TrayItemKind::Separator) return;
    EnableMenuItem(menu_, command_of(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  }

  bool set_icon(const TrayImage& image) override {
    // Only a new image goes to the shell.
    if (image.width == image_.width && image.height == image_.height && image.rgba == image_.rgba) return true;
    return replace_icon(image, icon_size());
  }

  void remove_icon() override {
    removed_ = true;
    added_ = false;
    if (window_ == nullptr) return;
    // Also when the last call failed: the icon may be there all the same.
    NOTIFYICONDATAW data = notify_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  TrayFailure run() {
    if (auto failure = build_menu()) return *failure;
    if (auto failure = build_window()) return *failure;

    // Made once the window exists, whose monitor's scaling sets the size.
    if (!replace_icon(options_.icon, icon_size())) {
      return {TrayStage::Icon, failed("cannot make an icon from its pixels")};
    }

    // Without a taskbar yet (Explorer not started, or restarting) the icon
    // is added when it announces itself, or at a later wake.
    add_icon();

    MSG message;
    for (;;) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) return {TrayStage::TrayIcon, "the event loop ended"};
      if (got == -1) return {TrayStage::TrayIcon, failed("the event loop failed")};
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

 private:
  static UINT command_of(std::size_t item) { return static_cast<UINT>(item + 1); }

  // The notification area's icon size in pixels: the small icon's at the
  // scaling of the window's monitor (the primary one, as the window is never
  // shown or moved), so that the shell shows the icon pixel for pixel
  // instead of stretching it: 16 at 100 %, 24 at 150 %, 32 at 200 %.
  int icon_size() const {
    UINT dpi = window_ != nullptr ? GetDpiForWindow(window_) : 0;
    if (dpi == 0) dpi = GetDpiForSystem();
    const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    return size > 0 ? size : GetSystemMetrics(SM_CXSMICON);
  }

  // Makes the icon from the tray's artwork scaled to `size` and, once the
  // icon is in the notification area, gives it to the shell.
  bool replace_icon(const TrayImage& image, int size) {
    HICON icon = make_icon(scaled(image, size, size));
    if (icon == nullptr) return false;
    bool set = true;
    if (added_) {
      NOTIFYICONDATAW data = notify_data(NIF_ICON);
      data.hIcon = icon;
      // Explorer restarting or too busy to answer: the next wake adds or
      // modifies the icon again with the new image, so the icon does not
      // keep showing a state that has passed.
      set = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
      if (!set) added_ = false;
    }
    // The shell keeps its own copy of an image it was given.
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = icon;
    image_ = image;
    icon_size_ = size;
    return set;
  }

  // After the scaling or the displays changed: the same image at the size
  // the shell now uses. A failure keeps the old icon, which the shell
  // stretches.
  void fit_icon() {
    const int size = icon_size();
    if (icon_ != nullptr && size != icon_size_) replace_icon(image_, size);
  }

  std::optional<TrayFailure> build_menu() {
    menu_ = CreatePopupMenu();
    if (menu_ == nullptr) return TrayFailure{TrayStage::Menu, failed("cannot create the menu")};
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      const TrayItem& item = options_.menu[i];
      BOOL appended = FALSE;
      if (item.kind == TrayItemKind::Separator) {
        appended = AppendMenuW(menu_, MF_SEPARATOR, command_of(i), nullptr);
      } else {
        const UINT state = item.kind == TrayItemKind::Action && item.enabled ? MF_ENABLED : MF_GRAYED;
        appended = AppendMenuW(menu_, MF_STRING | state, command_of(i), menu_text(item.text).c_str());
      }
      if (!appended) return TrayFailure{TrayStage::Menu, failed("cannot append menu item " + std::to_string(i + 1))};
    }
    return std::nullopt;
  }

  // A top-level window that is never shown: a message-only window would not
  // receive the TaskbarCreated broadcast.
  std::optional<TrayFailure> build_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring class_name = widen(options_.app_id) + L".tray";
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Win32Tray::window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return TrayFailure{TrayStage::TrayIcon, failed("cannot register the tray's window class")};
    }
    SetLastError(ERROR_SUCCESS);
    window_ = CreateWindowExW(0, class_name.c_str(), widen(options_.app_id).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance, this);
    if (window_ == nullptr) return TrayFailure{TrayStage::TrayIcon, failed("cannot create the tray's window")};

    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated process would otherwise not hear from a non-elevated
    // Explorer.
    if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);

    const auto interval = std::clamp<long long>(options_.wake_interval.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    if (SetTimer(window_, k_wake_timer, static_cast<UINT>(interval), nullptr) == 0) {
      return TrayFailure{TrayStage::TrayIcon, failed("cannot start the tray's timer")};
    }
    return std::nullopt;
  }

  NOTIFYICONDATAW notify_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = k_icon_id;
    data.uFlags = flags;
    return data;
  }

  void add_icon() {
    if (added_ || removed_) return;
    NOTIFYICONDATAW data = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = k_notify_message;
    data.hIcon = icon_;
    // The tip holds 127 characters; a cut never splits a surrogate pair.
    const std::wstring tip = widen(options_.tooltip);
    std::size_t length = std::min<std::size_t>(tip.size(), std::size(data.szTip) - 1);
    if (length < tip.size() && length > 0 && IS_HIGH_SURROGATE(tip[length - 1])) --length;
    std::copy_n(tip.data(), length, data.szTip);
    // Explorer may add the icon and still time out answering (seen while a
    // session logs on, and when TaskbarCreated comes for a DPI change while
    // the icon is there): the icon exists if it can be modified.
    if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return;
    added_ = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    version_4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  }

  void open_menu(POINT at) {
    // A second request while the menu's own loop runs (a click on the icon
    // with the menu open) would stack a menu on the menu.
    if (menu_open_) return;
    menu_open_ = true;
    handler_.on_wake(*this);
    // Without the foreground the menu would not close when the user clicks
    // elsewhere; WM_NULL afterwards lets a second opening work at once.
    SetForegroundWindow(window_);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    menu_open_ = false;
    if (chosen >= 1 && chosen <= options_.menu.size()) handler_.on_choice(chosen - 1, *this);
  }

  // Log-off, shut-down and close requests (taskkill without /F) end the
  // process the way Quit does, without leaving the icon behind.
  void end_session() {
    remove_icon();
    handler_.on_session_end();
    removed_ = false;
    add_icon();
  }

  void on_notify(WPARAM wparam, LPARAM lparam) {
    if (version_4_) {
      // One event per gesture: a right click also brings WM_RBUTTONUP and a
      // left one WM_LBUTTONUP, which are left alone.
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          open_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
          return;
        default:
          return;
      }
    }
    // A shell without version 4 sends the mouse message alone.
    if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) {
      POINT at{};
      GetCursorPos(&at);
      open_menu(at);
    }
  }

  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      // A new Explorer has none of the old icons. Explorer also sends this
      // when the scaling changed.
      added_ = false;
      fit_icon();
      add_icon();
      return 0;
    }
    switch (message) {
      case k_notify_message:
        on_notify(wparam, lparam);
        return 0;
      case WM_TIMER:
        if (wparam != k_wake_timer) break;
        add_icon();
        handler_.on_wake(*this);
        return 0;
      // The primary monitor's scaling changed, or the displays did (a monitor
      // plugged in or out, a remote session from another screen).
      case WM_DPICHANGED:
      case WM_DISPLAYCHANGE:
        fit_icon();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wparam != FALSE) end_session();
        return 0;
      case WM_CLOSE:
        end_session();
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* tray = static_cast<Win32Tray*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      tray->window_ = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray));
    }
    auto* tray = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return tray->on_message(message, wparam, lparam);
  }

  const TrayOptions& options_;
  TrayHandler& handler_;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  TrayImage image_;    // the artwork the icon shows, or will once the shell takes it
  int icon_size_ = 0;  // the pixels of icon_'s side
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  bool added_ = false;
  bool removed_ = false;
  bool version_4_ = false;
  bool menu_open_ = false;
};

}  // namespace

TrayFailure run_tray_loop(const TrayOptions& options, TrayHandler& handler) {
  // run() returns only when the tray could not be built or the loop ended;
  // the destructor then takes the icon out of the notification area.
  Win32Tray tray{options, handler};
  return tray.run();
}

}  // namespace vemra::platform
