// The real binary's tray under a headless X server with a real system tray
// (trayer): the icon embeds, shows the state's colour, its menu opens and
// Quit ends the process with status 0. Also: a display that cannot be opened,
// or a tray module that is missing or cannot be used, leaves the connector
// running headless; the installed layout finds its module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <map>
#include <vector>
#include <sstream>

#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Pixel;
using test::Rect;

// A StatusNotifier watcher with a registered host, as a desktop panel
// provides, on a private session bus. It records the items that register.
class FakeWatcher {
 public:
  struct Item {
    std::string sender;
    std::string service;
  };

  explicit FakeWatcher(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(context_);
      ready.set_value(serve(address));
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    error_ = started.get();
  }

  ~FakeWatcher() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const std::string& error() const { return error_; }

  std::optional<Item> item() {
    std::lock_guard lock{mu_};
    return items_.empty() ? std::nullopt : std::optional<Item>{items_.front()};
  }

  // A synchronous call on the bus; nullptr (and the error text) on failure.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply, std::string& why) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method, args,
                                                   reply, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (result == nullptr) {
      why = error->message;
      g_error_free(error);
    }
    return result;
  }

 private:
  static constexpr const char* k_xml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  std::string serve(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return take(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_xml, &error);
    if (node == nullptr) return take(error);
    static const GDBusInterfaceVTable vtable{&FakeWatcher::on_method, &FakeWatcher::on_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) return take(error);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (owned == nullptr) return take(error);
    g_variant_unref(owned);
    return {};
  }

  static std::string take(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string_view{method} == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      auto* watcher = static_cast<FakeWatcher*>(self);
      std::lock_guard lock{watcher->mu_};
      watcher->items_.push_back({sender, service});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer) {
    const std::string_view name{property};
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::string error_;
  std::mutex mu_;
  std::vector<Item> items_;
};

// The labels and ids of a dbusmenu layout's direct children.
std::vector<std::pair<int, std::string>> menu_labels(GVariant* layout) {
  std::vector<std::pair<int, std::string>> out;
  GVariant* root = g_variant_get_child_value(layout, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    const gchar* label = nullptr;
    std::string text;
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    out.emplace_back(id, text);
    g_variant_unref(grandchildren);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

class TrayUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test::XDisplay::missing_tool({"trayer"})) GTEST_SKIP() << *missing << " is not installed";
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) up = tray_running(why);
    ASSERT_TRUE(up) << why;

    fs::create_directories(data());
    // Nothing listens on this port, so the connector stays disconnected.
    cloud_port_ = test::free_port();
    test::write_file(data() / "config.toml", "legacy_https = false\ncloud_url = \"ws://127.0.0.1:" +
                                                 std::to_string(cloud_port_) + "/ws/connector\"\n");
  }

  // Starts Xvfb and trayer; false (with the reason) when the tray is not up.
  bool tray_running(std::string& why) {
    trayer_.reset();
    if (!x_.start(why)) return false;
    auto trayer = std::make_unique<test::Process>(
        std::vector<std::string>{*test::find_tool("trayer"), "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32", "--transparent", "false", "--tint", "0x303030",
                                 "--SetDockType", "true"},
        x_env());
    if (!test::wait_until([&] { return x_.tree().find("(\"panel\" \"trayer\")") != std::string::npos; }, 10s)) {
      why = "trayer did not start on " + x_.name() + ": " + trayer->err();
      return false;
    }
    trayer_ = std::move(trayer);
    return true;
  }

  fs::path data() const { return tmp_.path() / "VemraAI" / "VuvuzAzidizaro"; }

  test::Process::Env x_env() const {
    return {{"DISPLAY", x_.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            // No session bus: the icon must go to the XEmbed tray, and GLib
            // must not start a bus of its own.
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"XDG_RUNTIME_DIR", tmp_.path().string()},
            {"NO_AT_BRIDGE", "1"},
            {"HOME", tmp_.path().string()}};
  }

  test::Process::Env app_env() const {
    auto env = x_env();
    env["LOCALAPPDATA"] = tmp_.path().string();
    env["APPDATA"] = std::nullopt;
    env["NO_COLOR"] = "1";
    return env;
  }

  std::string tree() { return x_.tree(); }

  // The icon's window once embedded in trayer's panel, found by its title
  // (the tooltip) and class, with its position on the screen. Before the tray
  // takes it in, the same window stands alone at the screen's corner.
  std::optional<Rect> icon_window() {
    std::optional<Rect> panel, icon;
    for (const auto& w : x_.windows()) {
      if (w.title == "panel" && w.wm_class == "(\"panel\" \"trayer\")") panel = w.screen;
      if (w.title == "Vemra AI \xE2\x80\x94 Tally Connector" &&
          w.wm_class == "(\"vemra-tally-connector\" \"vemra-tally-connector\")") {
        icon = w.screen;
      }
    }
    if (!panel || !icon) return std::nullopt;
    const bool inside = icon->x >= panel->x && icon->y >= panel->y && icon->x + icon->w <= panel->x + panel->w &&
                        icon->y + icon->h <= panel->y + panel->h;
    return inside ? icon : std::nullopt;
  }

  // The menu: a viewable top-level window of the connector, taller than a
  // tray icon.
  std::optional<Rect> open_menu() {
    for (const auto& w : x_.windows()) {
      if (w.wm_class != "(\"vemra-tally-connector\" \"Vemra-tally-connector\")" || w.screen.h < 100) continue;
      if (x_.viewable(w.id)) return w.screen;
    }
    return std::nullopt;
  }

  test::TempDir tmp_;
  // Destroyed in reverse: the connector first, then the tray, then X.
  test::XDisplay x_{480, 320};
  std::unique_ptr<test::Process> trayer_;
  unsigned short cloud_port_ = 0;
};

TEST_F(TrayUnderX, IconEmbedsShowsTheStateAndItsMenuQuits) {
  test::Process app{{VEMRA_BINARY}, app_env()};

  // trayer takes the window in at 1x1 and gives it its size afterwards; a
  // busy machine shows the first geometry for a while.
  const auto sized = [](const std::optional<Rect>& r) { return r && r->w > 8 && r->h > 8; };
  std::optional<Rect> icon;
  ASSERT_TRUE(test::wait_until([&] { return sized(icon = icon_window()) || !app.running(); }, 60s))
      << "not embedded at its size\n" << tree() << app.err();
  ASSERT_TRUE(sized(icon)) << "the connector ended\n" << tree() << app.err();
  // The panel grows and moves left as it takes the icon in, possibly after
  // this: each look below finds the icon again.
  const auto refresh = [&] {
    if (auto now = icon_window(); sized(now)) icon = now;
  };

  // Paired (the identity was just created) and not connected: the amber dot
  // on the icon's green background.
  const Pixel amber{245, 166, 35};
  const Pixel background{197, 232, 77};
  test::Screenshot screen;
  EXPECT_TRUE(test::wait_until([&] {
    refresh();
    screen = x_.capture();
    return screen.count(*icon, amber) >= 10 && screen.count(*icon, background) >= 300;
  }, 30s)) << "amber " << screen.count(*icon, amber) << ", background " << screen.count(*icon, background)
           << " in " << icon->w << "x" << icon->h << "+" << icon->x << "+" << icon->y << "\n" << tree();
  EXPECT_EQ(screen.count(*icon, Pixel{239, 68, 68}), 0);
  EXPECT_EQ(screen.count(*icon, Pixel{34, 197, 94}), 0);

  ASSERT_FALSE(open_menu());
  std::optional<Rect> menu;
  // A click lost while the connector is busy is repeated, but never while a
  // menu that was slow to appear is already open (that click would close it).
  ASSERT_TRUE(test::wait_until([&] {
    if ((menu = open_menu())) return true;
    refresh();
    x_.click(icon->x + icon->w / 2, icon->y + icon->h / 2);
    return test::wait_until([&] { return (menu = open_menu()).has_value(); }, 5s);
  }, 60s)) << tree() << app.err();
  // The menu is drawn where the screen showed nothing before.
  const test::Screenshot before = screen;
  test::Screenshot after;
  EXPECT_TRUE(test::wait_until([&] {
    after = x_.capture();
    int changed = 0;
    for (int y = menu->y; y < menu->y + menu->h && y < after.height; y += 4) {
      for (int x = menu->x; x < menu->x + menu->w && x < after.width; x += 4) {
        const Pixel a = before.at(x, y), b = after.at(x, y);
        if (a.r != b.r || a.g != b.g || a.b != b.b) ++changed;
      }
    }
    return changed > (menu->w / 4) * (menu->h / 4) / 2;
  }, 10s));

  // Quit is the last item.
  x_.click(menu->x + menu->w / 2, menu->y + menu->h - 12);
  EXPECT_EQ(app.wait(30s), 0) << app.err() << tree();
}

TEST_F(TrayUnderX, WithAStatusNotifierHostTheIconIsAnIndicator) {
  const auto dbus = test::find_tool("dbus-daemon");
  if (!dbus) GTEST_SKIP() << "dbus-daemon is not installed";
  test::Process bus{{*dbus, "--session", "--nofork", "--nopidfile", "--print-address=1"}};
  ASSERT_TRUE(test::wait_until([&] { return bus.out().find('\n') != std::string::npos; }, 20s)) << bus.err();
  const std::string address = bus.out().substr(0, bus.out().find('\n'));
  FakeWatcher watcher{address};
  ASSERT_EQ(watcher.error(), "");

  // A stand-in for the desktop's xdg-open that notes what it was asked to open.
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = tmp_.path() / "opened";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  auto env = app_env();
  env["DBUS_SESSION_BUS_ADDRESS"] = address;
  env["PATH"] = bin.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  test::Process app{{VEMRA_BINARY}, env};
  std::optional<FakeWatcher::Item> item;
  ASSERT_TRUE(test::wait_until([&] { return (item = watcher.item()).has_value() || !app.running(); }, 30s))
      << "no item registered\n" << app.err() << tree();
  ASSERT_TRUE(item) << app.err();
  // The item names either its object path (on the sender) or its bus name.
  const bool path_given = item->service.rfind('/', 0) == 0;
  const std::string name = path_given ? item->sender : item->service;
  const std::string path = path_given ? item->service : "/StatusNotifierItem";

  std::string why;
  const auto property = [&](const char* key) -> std::string {
    GVariant* reply = watcher.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", key), G_VARIANT_TYPE("(v)"),
                                   why);
    if (reply == nullptr) return "<" + why + ">";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  };
  EXPECT_EQ(property("Title"), "Vemra AI \xE2\x80\x94 Tally Connector");
  EXPECT_EQ(property("Status"), "Active");

  // The image is our own pixels, state Disconnected.
  const fs::path png = fs::path{property("IconThemePath")} / (property("IconName") + ".png");
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << png << ": " << (error != nullptr ? error->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const auto rgb = [&](int row, int col) {
    const guchar* p = pixels + row * stride + col * channels;
    return Pixel{p[0], p[1], p[2]};
  };
  const Pixel dot = rgb(27, 27), corner = rgb(0, 0), mark = rgb(23, 10);
  EXPECT_EQ(std::tie(dot.r, dot.g, dot.b), std::make_tuple(245, 166, 35));
  EXPECT_EQ(std::tie(corner.r, corner.g, corner.b), std::make_tuple(197, 232, 77));
  EXPECT_EQ(std::tie(mark.r, mark.g, mark.b), std::make_tuple(16, 16, 18));
  g_object_unref(pixbuf);
  // The icon file sits in a directory only the user can read.
  EXPECT_EQ(fs::status(png.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The menu the host would show: the eleven items' labels, and Quit works.
  const std::string menu_path = property("Menu");
  ASSERT_EQ(menu_path.rfind('/', 0), 0u) << menu_path;
  GVariant* layout = watcher.call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                  G_VARIANT_TYPE("(u(ia{sv}av))"), why);
  ASSERT_NE(layout, nullptr) << why;
  const auto items = menu_labels(layout);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[0].second, "Vemra AI Tally Connector v0.2.0");
  // The cloud link points at a closed port: before its first failure the line
  // says it is reconnecting, afterwards it names the error.
  EXPECT_THAT(items[2].second, testing::AnyOf(testing::Eq("Disconnected \xE2\x80\x94 reconnecting..."),
                                               testing::Eq("Disconnected: Connection refused")));
  EXPECT_EQ(items[3].second, "Tally: Offline");
  EXPECT_EQ(items[5].second, "Pair with Vemra");
  EXPECT_EQ(items[10].second, "Quit");

  // "Pair with Vemra" opens this connector's registration page on the web
  // origin of the configured cloud URL.
  const auto click_item = [&](int id) {
    GVariant* done = watcher.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, why);
    if (done != nullptr) g_variant_unref(done);
  };
  click_item(items[5].first);
  // The stand-in's shell creates the file before it writes the line.
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(opened).find('\n') != std::string::npos; }, 30s))
      << app.err();
  const std::string id = test::read_file(data() / "connector.id");
  const std::string origin = "http://127.0.0.1:" + std::to_string(cloud_port_);
  EXPECT_EQ(test::read_file(opened).rfind(origin + "/register-connector?id=" + id + "&pubkey=", 0), 0u)
      << test::read_file(opened) << " id " << id;
  // The log is written by its own thread, possibly after the page opened.
  std::string log;
  EXPECT_TRUE(test::wait_until([&] {
    log = test::read_file(data() / "connector.log");
    return log.find("INFO vemra_tally::registration: opening registration URL: " + origin) != std::string::npos;
  }, 15s)) << log;

  GVariant* done = watcher.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", items[10].first, "clicked", g_variant_new_int32(0), 0u),
                                nullptr, why);
  if (done != nullptr) g_variant_unref(done);  // the process may end before it answers
  EXPECT_EQ(app.wait(30s), 0) << app.err();
}

TEST(TrayWithoutDisplay, UnreachableDisplayRunsHeadless) {
  test::TempDir tmp;
  // A display number with no server behind it.
  int n = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  // Default settings: no network, so the real cloud host is out of reach.
  const auto argv = test::offline({VEMRA_BINARY});
  if (!argv) GTEST_SKIP() << "this machine cannot give the connector a network of its own";
  test::Process app{*argv,
                    {{"LOCALAPPDATA", tmp.path().string()},
                     {"APPDATA", std::nullopt},
                     {"HOME", tmp.path().string()},
                     {"DISPLAY", ":" + std::to_string(n)},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"NO_COLOR", "1"}}};
  const fs::path log = tmp.path() / "VemraAI" / "VuvuzAzidizaro" / "connector.log";
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(log).find("running headless") != std::string::npos; }, 30s))
      << app.err();
  EXPECT_NE(test::read_file(log).find("WARN vemra_tally: cannot start the tray: cannot open the display"),
            std::string::npos)
      << test::read_file(log);
  app.request(probes::StopRequest::terminate);
  EXPECT_EQ(app.wait(30s), 0) << app.err();
}

// The binary copied into a folder of its own, with its tray module missing,
// broken, from another version or in the installed layout.
struct ModuleCase {
  const char* name;
  enum class Module { None, Garbage, OtherVersion, Installed } module;
  const char* warning;  // after "cannot start the tray: "; empty: the tray comes up
};

TEST_F(TrayUnderX, AnUnusableModuleLeavesTheConnectorHeadlessAndTheInstalledOneIsFound) {
  const ModuleCase cases[] = {
      {"missing", ModuleCase::Module::None, "cannot load the tray module: "},
      {"not a shared object", ModuleCase::Module::Garbage, "cannot load the tray module: "},
      {"another version's", ModuleCase::Module::OtherVersion, "the tray module "},
      {"installed", ModuleCase::Module::Installed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(VEMRA_BINARY, bin / "vemra-tally-connector");
    const fs::path beside = bin / "vemra-tally-connector-tray.so";
    const fs::path installed = dir.path() / VEMRA_TRAY_INSTALL_DIR / "vemra-tally-connector-tray.so";
    switch (c.module) {
      case ModuleCase::Module::None: break;
      case ModuleCase::Module::Garbage: test::write_file(beside, "not a shared object\n"); break;
      case ModuleCase::Module::OtherVersion: fs::copy_file(VEMRA_OTHER_TRAY_MODULE, beside); break;
      case ModuleCase::Module::Installed:
        fs::create_directories(installed.parent_path());
        fs::copy_file(VEMRA_TRAY_MODULE, installed);
        break;
    }
    const fs::path log = data() / "connector.log";
    fs::remove(log);
    test::Process app{{(bin / "vemra-tally-connector").string()}, app_env()};
    if (*c.warning != '\0') {
      ASSERT_TRUE(test::wait_until([&] { return test::read_file(log).find("running headless") != std::string::npos; },
                                   30s))
          << app.err() << test::read_file(log);
      const std::string text = test::read_file(log);
      EXPECT_NE(text.find(std::string{"WARN vemra_tally: cannot start the tray: "} + c.warning), std::string::npos)
          << text;
      // The message names the file it could not use: where the package would
      // have put it when there is none beside the binary.
      const fs::path named = c.module == ModuleCase::Module::None ? installed : beside;
      EXPECT_NE(text.find(named.string()), std::string::npos) << text;
      EXPECT_NE(text.find("WARN vemra_tally: no display available; running headless without a tray icon "
                          "(stop with SIGINT or SIGTERM)"),
                std::string::npos)
          << text;
      EXPECT_TRUE(app.running()) << app.err();
      EXPECT_EQ(icon_window(), std::nullopt);
    } else {
      EXPECT_TRUE(test::wait_until([&] { return icon_window().has_value() || !app.running(); }, 60s))
          << tree() << app.err();
      EXPECT_TRUE(app.running()) << app.err();
      EXPECT_EQ(test::read_file(log).find("running headless"), std::string::npos) << test::read_file(log);
    }
    app.request(probes::StopRequest::terminate);
    EXPECT_EQ(app.wait(30s), 0) << app.err();
  }
}

}  // namespace
}  // namespace vemra
