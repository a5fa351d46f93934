// Linux: the notification-area icon with GTK 3 on the main thread. Where a
// StatusNotifier host is registered on the session bus the icon is an
// AppIndicator; otherwise it is a GtkStatusIcon, which embeds itself in an
// XEmbed system tray. Built as a module of its own that the connector loads
// only when a display is present (tray_loader.cpp).
#include "platform/linux/tray_module.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

// GtkStatusIcon is deprecated in GTK 3 but remains the only way to reach an
// XEmbed tray; the AppIndicator headers carry deprecation marks as well.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace vemra::platform {
namespace {

// True when a StatusNotifier host is registered with the watcher on the
// session bus. Without a session bus address there is nothing to ask, and
// asking anyway would make GLib autolaunch a bus daemon.
bool status_notifier_host_present() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime == nullptr || !std::filesystem::exists(std::filesystem::path{runtime} / "bus", ec)) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
  // The connection is the process's shared session bus, which the indicator
  // uses next; dropping the last reference here would close it under it.
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

GdkPixbuf* pixbuf_from(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

class GtkTray final : public TrayControls {
 public:
  GtkTray(const TrayOptions& options, TrayHandler& handler) : options_(options), handler_(handler) {}

  void set_text(std::size_t item, const std::string& text) override {
    if (item < items_.size() && GTK_IS_MENU_ITEM(items_[item])) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(items_[item]), text.c_str());
    }
  }

  void set_enabled(std::size_t item, bool enabled) override {
    if (item < items_.size()) gtk_widget_set_sensitive(items_[item], enabled);
  }

  bool set_icon(const TrayImage& image) override {
    GdkPixbuf* pixbuf = pixbuf_from(image);
    if (pixbuf == nullptr) return false;
    bool ok = true;
    if (status_icon_ != nullptr) {
      gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf);
    } else if (indicator_ != nullptr) {
      ok = show_on_indicator(pixbuf);
    }
    g_object_unref(pixbuf);
    return ok;
  }

  TrayFailure run() {
    if (!gtk_init_check(nullptr, nullptr)) return {TrayStage::Display, "cannot open the display"};

    if (auto failure = build_menu()) return *failure;

    GdkPixbuf* pixbuf = pixbuf_from(options_.icon);
    if (pixbuf == nullptr) return {TrayStage::Icon, "cannot make an image from the icon's pixels"};

    const bool built = status_notifier_host_present() ? build_indicator(pixbuf) : build_status_icon(pixbuf);
    g_object_unref(pixbuf);
    if (!built) return {TrayStage::TrayIcon, error_};

    g_timeout_add(static_cast<guint>(options_.wake_interval.count()), &GtkTray::on_timer, this);
    gtk_main();
    return {TrayStage::TrayIcon, "the event loop ended"};
  }

 private:
  struct Choice {
    GtkTray* tray;
    std::size_t item;
  };

  std::optional<TrayFailure> build_menu() {
    menu_ = gtk_menu_new();
    if (menu_ == nullptr) return TrayFailure{TrayStage::Menu, "cannot create the menu"};
    g_object_ref_sink(menu_);
    choices_.reserve(options_.menu.size());
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      const TrayItem& item = options_.menu[i];
      GtkWidget* widget = item.kind == TrayItemKind::Separator ? gtk_separator_menu_item_new()
                                                               : gtk_menu_item_new_with_label(item.text.c_str());
      if (widget == nullptr) return TrayFailure{TrayStage::Menu, "cannot create menu item " + std::to_string(i + 1)};
      if (item.kind != TrayItemKind::Separator) gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind == TrayItemKind::Action) {
        choices_.push_back(std::make_unique<Choice>(Choice{this, i}));
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_activate), choices_.back().get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      items_.push_back(widget);
    }
    // Fresh status lines when the menu opens, not only at the next tick.
    g_signal_connect(menu_, "show", G_CALLBACK(&GtkTray::on_menu_show), this);
    gtk_widget_show_all(menu_);
    return std::nullopt;
  }

  bool build_status_icon(GdkPixbuf* pixbuf) {
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (status_icon_ == nullptr) {
      error_ = "cannot create the status icon";
      return false;
    }
    gtk_status_icon_set_name(status_icon_, options_.app_id.c_str());
    gtk_status_icon_set_title(status_icon_, options_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, options_.tooltip.c_str());
    g_signal_connect(status_icon_, "activate", G_CALLBACK(&GtkTray::on_left_click), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&GtkTray::on_right_click), this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
    return true;
  }

  // An AppIndicator takes its image from a file in a theme directory; the
  // pixels go to a private directory under the runtime directory.
  bool build_indicator(GdkPixbuf* pixbuf) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::string dir = (std::filesystem::path{runtime != nullptr ? runtime : g_get_tmp_dir()} / "vemra-tray-XXXXXX").string();
    if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
      error_ = std::string{"cannot create a directory for the icon: "} + g_strerror(errno);
      return false;
    }
    icon_dir_ = dir;
    const std::string name = write_icon_file(pixbuf);
    if (name.empty()) {
      error_ = "cannot write the icon file";
      return false;
    }
    indicator_ = app_indicator_new_with_path(options_.app_id.c_str(), name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (indicator_ == nullptr) {
      error_ = "cannot create the indicator";
      return false;
    }
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  // Each image gets a new name so the host reloads it; the one before the
  // previous is removed.
  std::string write_icon_file(GdkPixbuf* pixbuf) {
    const std::string name = "icon-" + std::to_string(icon_serial_++);
    const std::string path = (std::filesystem::path{icon_dir_} / (name + ".png")).string();
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) return {};
    if (icon_serial_ >= 3) {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path{icon_dir_} / ("icon-" + std::to_string(icon_serial_ - 3) + ".png"),
                              ec);
    }
    return name;
  }

  bool show_on_indicator(GdkPixbuf* pixbuf) {
    const std::string name = write_icon_file(pixbuf);
    if (name.empty()) return false;
    app_indicator_set_icon_full(indicator_, name.c_str(), options_.tooltip.c_str());
    return true;
  }

  void popup(guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, status_icon_, button, time);
  }

  static gboolean on_timer(gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    tray->handler_.on_wake(*tray);
    return G_SOURCE_CONTINUE;
  }
  static void on_menu_show(GtkWidget*, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    tray->handler_.on_wake(*tray);
  }
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* choice = static_cast<Choice*>(data);
    choice->tray->handler_.on_choice(choice->item, *choice->tray);
  }
  static void on_left_click(GtkStatusIcon*, gpointer self) {
    static_cast<GtkTray*>(self)->popup(1, gtk_get_current_event_time());
  }
  static void on_right_click(GtkStatusIcon*, guint button, guint time, gpointer self) {
    static_cast<GtkTray*>(self)->popup(button, time);
  }

  const TrayOptions& options_;
  TrayHandler& handler_;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::vector<std::unique_ptr<Choice>> choices_;
  GtkStatusIcon* status_icon_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string icon_dir_;
  unsigned icon_serial_ = 0;
  std::string error_;
};

}  // namespace
}  // namespace vemra::platform

#pragma GCC diagnostic pop

// The module's entry, found by the loader with dlsym under its versioned name.
// It only returns when the tray could not be built or the loop ended.
extern "C" __attribute__((visibility("default"))) void VEMRA_TRAY_ENTRY(const vemra::platform::TrayOptions* options,
                                                                        vemra::platform::TrayHandler* handler,
                                                                        vemra::platform::TrayFailure* failure) {
  auto tray = std::make_unique<vemra::platform::GtkTray>(*options, *handler);
  *failure = tray->run();
}
