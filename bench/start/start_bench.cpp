// Prints three figures, each the median of 20 runs after one warm-up run:
//   - `varnitude serve --stdio` from exec to its first answer line (get_app_version), on an
//     up-to-date data folder;
//   - `sqlite3 FILE 'select 1'` on that folder's data.db, from exec to exit, and the ratio;
//   - the setup step alone (local database settings and schema steps on the up-to-date file,
//     launch context and marker, log output), in this process.
// Usage: start_bench [EXE] [RUNS]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/startup.h"
#include "bridge_client.h"
#include "runtime/runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> measure(int runs, const std::function<double()>& once) {
  once();  // warm-up: files in the page cache, the data folder up to date
  std::vector<double> all;
  for (int i = 0; i < runs; ++i) all.push_back(once());
  return all;
}

double first_answer(const fs::path& exe, const fs::path& home) {
  const auto start = Clock::now();
  vn::testing::BridgeClient bridge(exe, {{"VARNITUDE_DATA_DIR", (home / "data").string()},
                                         {"XDG_DATA_HOME", (home / "xdg-data").string()},
                                         {"VARNITUDE_LOG", "off"}});
  bridge.send_line(R"({"id":1,"cmd":"get_app_version"})");
  auto line = bridge.read_line();
  const double ms = millis(Clock::now() - start);
  if (!line || line->find("1.3.3") == std::string::npos) {
    std::fprintf(stderr, "no answer from %s\n", exe.c_str());
    std::exit(1);
  }
  bridge.finish();
  return ms;
}

double sqlite_select(const fs::path& db) {
  std::string program = "sqlite3", file = db.string(), sql = "select 1";
  char* argv[] = {program.data(), file.data(), sql.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return millis(Clock::now() - start);
}

// Each run on a runtime of its own, joined before the application goes: the work the setup
// starts in the background (the search's copy, the sync scheduler) holds the application's
// database state, as in the program, where the runtime is joined first too.
double setup_step() {
  vn::runtime::Runtime runtime;
  vn::app::NullEventEmitter events;
  vn::app::Application app(runtime, events);
  const auto start = Clock::now();
  auto setup = vn::app::setup_application(app, {});
  const double ms = millis(Clock::now() - start);
  if (!setup) {
    std::fprintf(stderr, "setup failed: %s\n", setup.error().c_str());
    std::exit(1);
  }
  runtime.join(std::chrono::seconds(5));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path exe = argc > 1 ? argv[1] : VARNITUDE_EXE;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  char tmpl[] = "/tmp/vn-start-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);

  const auto bridge = measure(runs, [&] { return first_answer(exe, home); });
  const auto sqlite = measure(runs, [&] { return sqlite_select(home / "data" / "data.db"); });
  std::printf("headless start to first answer: median %.2f ms (min %.2f, max %.2f, %d runs)\n",
              median(bridge), *std::min_element(bridge.begin(), bridge.end()),
              *std::max_element(bridge.begin(), bridge.end()), runs);
  std::printf("sqlite3 FILE 'select 1':        median %.2f ms\n", median(sqlite));
  std::printf("ratio:                          %.1fx\n", median(bridge) / median(sqlite));

  // The setup step in this process, on the same up-to-date folder.
  ::setenv("VARNITUDE_DATA_DIR", (home / "data").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "xdg-data").c_str(), 1);
  const auto setup = measure(runs, [] { return setup_step(); });
  std::printf("setup step on an up-to-date file: median %.2f ms (max %.2f)\n", median(setup),
              *std::max_element(setup.begin(), setup.end()));
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
