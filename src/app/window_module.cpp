#include "app/window_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/gtk/module.h"
#include "platform/executable.h"

namespace vn::app {
namespace {

namespace fs = std::filesystem;

// Where the module may be: beside the executable (the build folder, a portable copy), then the
// install's library folder relative to the executable's. Never a search path of the loader.
std::vector<fs::path> module_candidates(const fs::path& exe_dir) {
  return {exe_dir / VN_WINDOW_MODULE_FILE, (exe_dir / VN_WINDOW_MODULE_INSTALL_DIR / VN_WINDOW_MODULE_FILE)};
}

int fail(const std::string& text) {
  std::fprintf(stderr, "error while running the application: %s\n", text.c_str());
  return 1;
}

}  // namespace

int run_window_module(int argc, char** argv) {
  auto exe_dir = platform::executable_dir();
  if (!exe_dir) return fail("cannot find the executable's folder: " + exe_dir.error());

  fs::path found;
  std::string looked;
  for (const fs::path& candidate : module_candidates(*exe_dir)) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      found = candidate.lexically_normal();
      break;
    }
    looked += (looked.empty() ? "" : ", ") + candidate.lexically_normal().string();
  }
  if (found.empty())
    return fail("the window module " VN_WINDOW_MODULE_FILE " is missing (looked in " + looked + ")");

  // Kept open until the process ends: GTK and its threads stay mapped to the last moment.
  void* module = ::dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return fail("cannot load the window module " + found.string() + ": " + (why ? why : "unknown error"));
  }
  auto interface = reinterpret_cast<int (*)()>(::dlsym(module, "vn_window_module_interface"));
  auto run = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, "vn_window_module_run"));
  if (interface == nullptr || run == nullptr) {
    return fail("the window module " + found.string() +
                " has no entry point (not a Varnitude window module)");
  }
  if (interface() != VN_WINDOW_MODULE_INTERFACE) {
    return fail("the window module " + found.string() + " is from another build of Varnitude (interface " +
                std::to_string(interface()) + ", expected " + std::to_string(VN_WINDOW_MODULE_INTERFACE) +
                ")");
  }
  return run(argc, argv);
}

}  // namespace vn::app
