#pragma once

// What the commands and the quit steps need of the desktop window shell. The headless
// bridge has no window: its AppServices carry no WindowShell, and the window commands
// answer "main window not found".

#include <string>
#include <string_view>

#include "base/result.h"

namespace vn::app {

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Every call may come from any thread; the shell carries it out on its event-loop thread
  // (directly when called there) and answers when done.
  virtual bool has_main_window() = 0;
  virtual Result<void> show_main_window() = 0;
  virtual Result<void> focus_main_window() = 0;
  virtual Result<void> hide_main_window() = 0;
  virtual Result<void> set_zoom(double scale) = 0;
  // Whether a tray icon exists (decides what a close request does).
  virtual bool has_tray() = 0;
};

}  // namespace vn::app
