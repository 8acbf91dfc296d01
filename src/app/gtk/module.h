#pragma once

// The entry of the window module: the desktop program's GTK, WebKitGTK and AppIndicator code,
// built as a shared module that the executable opens only when the desktop program starts.
// The module carries none of our libraries; it uses the executable's.

// Bumped whenever the entry or anything the module takes from the executable changes shape,
// so that a module from another build is refused instead of run.
#define VN_WINDOW_MODULE_INTERFACE 1

extern "C" {
// The interface number the module was built with.
int vn_window_module_interface(void);
// Runs the desktop program until it quits; answers the process's exit code.
int vn_window_module_run(int argc, char** argv);
}
