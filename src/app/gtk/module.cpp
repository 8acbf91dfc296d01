/*
 * Exports two C entry points under unmangled names, visible even when the build hides symbols by
 * default.
 */
#include "app/gtk/module.h"

#include "app/gtk/window_program.h"

extern "C" __attribute__((visibility("default"))) int vn_window_module_interface(void) {
  return VN_WINDOW_MODULE_INTERFACE;
}

extern "C" __attribute__((visibility("default"))) int vn_window_module_run(int argc, char** argv) {
  return vn::app::gtk::run_window_program(argc, argv);
}
