#pragma once

// A throw-away home for one run of the program: data folder, per-user folders, and a fake
// system opener that records what it was asked to open.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge_answers.h"
#include "temp_dir.h"

namespace vn::testing {

struct ShellHome {
  std::filesystem::path root, data, xdg_data, runtime, cache, bin;

  explicit ShellHome(const std::string& tag) {
    std::string tmpl = "/tmp/vn-shell-" + tag + "-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    data = root / "data";
    xdg_data = root / "xdg-data";
    runtime = root / "run";
    cache = root / "cache";
    bin = root / "bin";
    for (const auto& d : {data, xdg_data, runtime, cache, bin}) std::filesystem::create_directories(d);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // The fake opener writes its arguments, one per line, and renames the file into place.
    const auto opener = bin / "xdg-open";
    const auto out = (root / "opened").string();
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out
                          << ".tmp'\nmv '" << out << ".tmp' '" << out << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }
  ~ShellHome() {
    std::error_code ignored;  // a child still writing in it must not end the test program
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path user_dir() const { return xdg_data / "com.varnitude.app"; }

  std::map<std::string, std::string> env() const {
    return {{"VARNITUDE_DATA_DIR", data.string()},
            {"XDG_DATA_HOME", xdg_data.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_CACHE_HOME", cache.string()},
            {"HOME", root.string()}};
  }

  std::map<std::string, std::string> env_with_opener() const {
    auto e = env();
    const char* path = std::getenv("PATH");
    e["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    return e;
  }

  // What the fake opener received (waits for it, bounded), then forgets it.
  std::string wait_for_opened() const {
    const auto file = root / "opened";
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = read_file(file);
    std::filesystem::remove(file);
    return text;
  }
};

}  // namespace vn::testing
