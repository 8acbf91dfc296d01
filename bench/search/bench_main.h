#pragma once

// The command line the search benchmarks share: `NAME [OPTION N] [folder]`. Without a folder the
// fixture goes into a throw-away one, removed on every way out, a failed step included (it is
// the whole file); a given folder keeps its fixture. Each figure is written as its line ends, so
// an aborted run keeps what it measured.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge_client.h"
#include "temp_dir.h"

namespace vn::bench {

inline int run_in_folder(int argc, char** argv, const char* name, const char* option,
                         const std::function<void(int)>& set_count,
                         const std::function<int(const std::filesystem::path&)>& run) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == option) {
    set_count(std::stoi(args[1]));
    args.erase(args.begin(), args.begin() + 2);
  }
  std::optional<vn::testing::TempDir> own;
  if (args.empty()) own.emplace(std::string("vn-") + name);
  const std::filesystem::path dir = own ? own->path : std::filesystem::path(args[0]);
  try {
    return run(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 2;
  }
}

// The value of a result, or a throw with its error.
template <class R>
auto checked(R r) {
  if (!r) throw std::runtime_error(r.error());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// The bridge's environment for a data folder under `dir`, with the log off.
inline std::map<std::string, std::string> bridge_env(const std::filesystem::path& dir) {
  return {{"VARNITUDE_DATA_DIR", (dir / "data").string()},
          {"XDG_DATA_HOME", (dir / "xdg").string()},
          {"VARNITUDE_LOG", "off"}};
}

// The folder's file, made by a first start of the bridge and filled by `fill` when the folder
// has none yet.
inline std::filesystem::path fixture_file(const std::filesystem::path& exe,
                                          const std::map<std::string, std::string>& env,
                                          const std::filesystem::path& dir,
                                          const std::function<void(const std::filesystem::path&)>& fill) {
  const std::filesystem::path file = dir / "data" / "data.db";
  if (std::filesystem::exists(file)) return file;
  {
    vn::testing::BridgeClient first(exe, env);
    first.call("get_environments");
    const int code = first.finish(std::chrono::minutes(2));
    if (code != 0) throw std::runtime_error("the first bridge ended with " + std::to_string(code));
  }
  fill(file);
  return file;
}

}  // namespace vn::bench
