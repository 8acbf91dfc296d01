/*
 * Puts a status icon with a two-item menu on the desktop, once D-Bus confirms that a host can
 * display it. Creation probes the bus and writes the icon file first, so a failure in either
 * returns before any widget exists. Menu signals carry a raw Tray pointer to one callback, which
 * picks the handler by the id string stored on the item.
 */
#include "app/gtk/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "app/gtk/app_icon.h"
#include "log/log.h"

namespace vn::app::gtk {
namespace {

constexpr std::string_view kTrayLogTarget = "varnitude_lib::tray";
constexpr const char* kItemKey = "varnitude-item-id";

bool session_bus_configured() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  // Without an address GIO would try the runtime folder's bus, then X11 autolaunch; only the
  // first counts (autolaunch would start a stray bus daemon).
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir) return false;
  struct stat st {};
  // With a runtime folder of /run/user/1000 this needs a socket at /run/user/1000/bus; a plain
  // file there does not count.
  return ::stat((std::string(runtime_dir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Result<void> tray_host_available() {
  if (!session_bus_configured()) return err("no tray host");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return err("no tray host");
  }
  // The question goes to the bus daemon itself, so it does not start a watcher; the wait is capped
  // at 2000 ms because this call blocks its thread.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error) g_error_free(error);
    return err("no tray host");
  }
  // Must be a gboolean: g_variant_get writes a full int, which would overrun a C++ bool.
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  if (!has_owner) return err("no tray host");
  return ok();
}

void Tray::on_menu_item(void* item, void* self) {
  auto* tray = static_cast<Tray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
  if (id == nullptr) return;
  if (std::strcmp(id, "show") == 0) {
    if (tray->handlers_.show) tray->handlers_.show();
  } else if (std::strcmp(id, "quit") == 0) {
    if (tray->handlers_.quit) tray->handlers_.quit();
  }
}

Result<std::unique_ptr<Tray>> Tray::create(Handlers handlers, const std::filesystem::path& icon_folder) {
  VN_TRY(tray_host_available());
  auto icon = VN_TRY(write_app_icon_png(icon_folder));

  // The heap object keeps its address when the unique_ptr is moved out, so the pointer given to
  // the signals below stays valid.
  std::unique_ptr<Tray> tray(new Tray(std::move(handlers)));
  GtkWidget* menu = gtk_menu_new();
  struct MenuEntry {
    const char* id;
    const char* label;
  };
  GtkWidget* first = nullptr;
  for (const MenuEntry& entry : {MenuEntry{"show", "显示窗口"}, MenuEntry{"quit", "退出"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label);
    // Only the pointer is stored, which is enough because the ids are string literals.
    g_object_set_data(G_OBJECT(item), kItemKey, const_cast<char*>(entry.id));
    g_signal_connect(item, "activate",
                     G_CALLBACK(+[](GtkMenuItem* i, gpointer self) { on_menu_item(i, self); }), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (!first) first = item;
  }
  gtk_widget_show_all(menu);
  // A new menu has a floating reference; sinking it makes it ours, to be released by the
  // destructor.
  g_object_ref_sink(menu);

  // The icon is named without its extension and looked up in the given folder, so "varnitude" must
  // match the file name varnitude.png.
  AppIndicator* indicator =
      app_indicator_new_with_path("com.varnitude.app", "varnitude", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon.parent_path().c_str());
  app_indicator_set_title(indicator, "Varnitude");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The host's activation of the icon (a middle click, or a plain click on hosts that send
  // it) shows the window, as the "show" item does.
  app_indicator_set_secondary_activate_target(indicator, first);
  // A new indicator is passive, and the host shows it only once it is active.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  tray->indicator_ = indicator;
  tray->menu_ = menu;
  log::info(kTrayLogTarget, "[Tray] System tray initialized");
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

}  // namespace vn::app::gtk
