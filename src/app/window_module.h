#pragma once

// Opens the window module (the desktop program's GTK and WebKit code) and runs it. Only the
// desktop start calls this: the headless faces never map the window's libraries.

namespace vn::app {

// Runs the desktop program from its module; a missing or broken module is reported on
// standard error and answers exit code 1.
int run_window_module(int argc, char** argv);

}  // namespace vn::app
