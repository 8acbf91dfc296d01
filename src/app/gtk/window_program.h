#pragma once

// The desktop program: one GTK window "main" with a WebKitGTK view showing the embedded front
// end, a tray icon, one instance per user.

namespace vn::app::gtk {

// Runs the desktop program until it quits; answers the process's exit code.
int run_window_program(int argc, char** argv);

}  // namespace vn::app::gtk
