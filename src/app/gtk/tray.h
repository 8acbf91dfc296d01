#pragma once

// The tray icon (a StatusNotifierItem through Ayatana AppIndicator) with its menu
// "显示窗口" / "退出". Built on the GTK thread; kept until the process ends.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"

namespace vn::app::gtk {

// Fails with "no tray host" when no StatusNotifierWatcher is on the session bus (or there is
// no session bus): an icon would then be invisible and the window unreachable once hidden.
Result<void> tray_host_available();

class Tray {
 public:
  struct Handlers {
    std::function<void()> show;  // "show" item, and the icon's activation
    std::function<void()> quit;  // "quit" item
  };

  // `icon_folder` receives the icon file that the tray host loads.
  static Result<std::unique_ptr<Tray>> create(Handlers handlers, const std::filesystem::path& icon_folder);
  ~Tray();

 private:
  explicit Tray(Handlers handlers) : handlers_(std::move(handlers)) {}
  static void on_menu_item(void* item, void* self);

  Handlers handlers_;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
};

}  // namespace vn::app::gtk
