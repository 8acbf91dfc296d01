// The window module is opened only by the desktop start: the headless faces map none of the
// window's libraries, and a desktop start without a usable module or display ends clearly.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "child_processes.h"

namespace {

namespace fs = std::filesystem;

// Tests the built program from outside, as a child process. The bridge test keeps its child alive
// after one answered command, finds it by parent and executable name in /proc, and searches its
// memory map for library names. Both desktop tests go through one launcher that hands back the
// exit code and the merged output; one gives it a private copy of the program with a chosen module
// file beside it, the other the built program itself.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Our children running `exe_name`.
std::vector<pid_t> children_named(const std::string& exe_name) {
  std::vector<pid_t> found;
  for (pid_t pid : vn::testing::children_of_this_process()) {
    std::error_code ec;
    // A child that has ended or can't be read gives an empty path, which matches no name, so it is
    // passed over.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == exe_name)
      found.push_back(pid);
  }
  return found;
}

// Libraries of the window that a headless process must not map.
constexpr const char* kWindowLibraries[] = {
    "libgtk-3",   "libgdk-3",     "libwebkit2gtk", "libjavascriptcoregtk",
    "libayatana", "libgstreamer", "libsoup",       "varnitude-window"};

// Client libraries opened on their first use: a start that answers a local command maps none.
constexpr const char* kClientLibraries[] = {"libcurl", "libmariadb", "libpq"};

TEST(WindowModule, TheHeadlessBridgeMapsNoWindowLibrary) {
  vn::testing::BridgeClient bridge(VARNITUDE_EXE);
  // The answer shows that startup is over, so the map read below includes whatever starting and
  // answering loaded.
  auto answer = bridge.call("get_app_version");
  ASSERT_EQ(answer.value("ok", ""), "1.3.3") << answer.dump();
  auto pids = children_named(fs::path(VARNITUDE_EXE).filename());
  ASSERT_EQ(pids.size(), 1u);
  const std::string maps = read_file("/proc/" + std::to_string(pids[0]) + "/maps");
  // An empty map would pass every absence check below, so this first proves that it was read.
  ASSERT_NE(maps.find("varnitude"), std::string::npos) << "maps unreadable";
  for (const char* library : kWindowLibraries) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  for (const char* library : kClientLibraries) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// The code stays -1 if the command could not be launched.
struct Outcome {
  int code = -1;
  std::string output;
};

// Runs the desktop program (no arguments) with everything it writes in `home`.
Outcome start_desktop(const fs::path& exe, const fs::path& home, const std::string& extra_env) {
  // `data` is left out on purpose: the tests check that a failed start does not create it.
  for (const char* d : {"xdg-data", "run"}) fs::create_directories(home / d);
  fs::permissions(home / "run", fs::perms::owner_all);
  // Inherited options are kept and `detect_leaks=0` comes last so that it wins; a leak report
  // would change both the exit code and the output.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY VARNITUDE_DATA_DIR='" +
                              (home / "data").string() + "' XDG_DATA_HOME='" + (home / "xdg-data").string() +
                              "' XDG_RUNTIME_DIR='" + (home / "run").string() + "' ASAN_OPTIONS='" + asan +
                              ":detect_leaks=0' " + extra_env + " '" + exe.string() + "' 2>&1";
  Outcome run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  // Reads to the end before closing, so the child can't block on a full pipe.
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  const int status = ::pclose(pipe);
  // A death by signal is reported the shell's way: signal 11 gives 139.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(WindowModule, ADesktopStartWithoutAUsableModuleEndsWithAClearError) {
  // At most one of `module_bytes` and `copy_from` is set; with both null no module is placed.
  struct Case {
    const char* name;
    const char* module_bytes;  // nullptr: no module file at all
    const char* copy_from;     // or a shared object that is not ours
    const char* expected;
  };
  const Case cases[] = {
      {"missing", nullptr, nullptr, "the window module varnitude-window.so is missing (looked in "},
      {"broken", "not a shared object", nullptr, "cannot load the window module "},
      {"foreign", nullptr, "/lib/x86_64-linux-gnu/libz.so.1", "has no entry point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, so the module file beside it is the case's alone.
    const fs::path exe = vn::testing::copy_program_to_temp(VARNITUDE_EXE, std::string("module-") + c.name);
    const fs::path home = exe.parent_path() / "home";
    if (c.module_bytes) std::ofstream(exe.parent_path() / "varnitude-window.so") << c.module_bytes;
    if (c.copy_from) fs::copy_file(c.copy_from, exe.parent_path() / "varnitude-window.so");
    const Outcome run = start_desktop(exe, home, "");
    EXPECT_EQ(run.code, 1) << run.output;
    // `rfind` at position 0 is a starts-with test: output ahead of the message, stderr included,
    // fails it.
    EXPECT_EQ(run.output.rfind("error while running the application: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(home / "data")) << "no data folder is started";
    std::error_code ec;
    fs::remove_all(exe.parent_path(), ec);
  }
}

TEST(WindowModule, ADesktopStartWithoutADisplayEndsWithAClearError) {
  // The process id keeps parallel runs apart; ids are reused, so leftovers are removed first.
  const fs::path home = fs::temp_directory_path() / ("vn-nodisplay-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(home, ec);
  const Outcome run = start_desktop(VARNITUDE_EXE, home, "");
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("error while running the application: cannot open the display"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(home / "data")) << "no data folder is started";
  fs::remove_all(home, ec);
}

}  // namespace
