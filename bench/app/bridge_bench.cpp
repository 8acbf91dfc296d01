// The headless bridge as a client sees it:
// - round trip of a trivial command, against the same round trip through a bare pipe echo (`cat`),
//   which is the floor any line protocol can reach;
// - pipelined `get_app_version` calls (answers per second, many calls in flight);
// - the round trip of one call while the bridge emits about 1,000 events per second (log events
//   of stored rows it skips, the events a real front end sees).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program measured: VARNITUDE_EXE names another build (to compare two in one run).
std::string exe() {
  const char* other = std::getenv("VARNITUDE_EXE");
  return other != nullptr && *other != '\0' ? other : VARNITUDE_EXE;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  vn::testing::BridgeClient bridge(exe(), {{"VARNITUDE_LOG", "off"}});
  for (auto _ : state) {
    bridge.send_line(R"({"id":1,"cmd":"get_app_version"})");
    auto line = bridge.read_line();
    if (!line) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(line);
  }
  bridge.finish();
}
BENCHMARK(BM_BridgeRoundTrip);

void BM_PipeEchoRoundTrip(benchmark::State& state) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) return state.SkipWithError("spawn");
  close(to_child[0]);
  close(from_child[1]);
  const std::string line = "{\"id\":1,\"ok\":\"1.3.3\"}\n";
  char buf[256];
  for (auto _ : state) {
    if (write(to_child[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    size_t got = 0;
    while (got < line.size()) {
      ssize_t n = read(from_child[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(to_child[1]);
  waitpid(pid, nullptr, 0);
  close(from_child[0]);
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PipeEchoRoundTrip);

// 10,000 calls written by one thread while this one reads the answers.
void BM_PipelinedVersion(benchmark::State& state) {
  constexpr int kCalls = 10'000;
  vn::testing::BridgeClient bridge(exe(), {{"VARNITUDE_LOG", "off"}});
  std::string batch;
  for (int i = 0; i < kCalls; ++i)
    batch += R"({"id":)" + std::to_string(i) +
             R"(,"cmd":"get_app_version"})"
             "\n";
  batch.pop_back();
  for (auto _ : state) {
    std::thread writer([&] { bridge.send_line(batch); });
    int answers = 0;
    while (answers < kCalls) {
      if (!bridge.read_line()) break;
      ++answers;
    }
    writer.join();
    if (answers != kCalls) state.SkipWithError("answers missing");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  bridge.finish();
}
BENCHMARK(BM_PipelinedVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

// A data folder whose `datasources` table holds `rows` rows that cannot be read: every
// `get_data_sources` then logs (and so emits) one warning per row.
fs::path folder_with_unreadable_rows(int rows) {
  char tmpl[] = "/tmp/vn-bridge-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path dir = tmpl;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  {
    vn::testing::BridgeClient bridge(
        exe(), {{"VARNITUDE_DATA_DIR", (dir / "data").string()}, {"XDG_DATA_HOME", (dir / "home").string()}});
    bridge.call("get_data_sources");
    bridge.finish();
  }
  std::string sql;
  for (int i = 0; i < rows; ++i) {
    sql += "INSERT INTO datasources (id, name, type, host, port) VALUES ('bad-" + std::to_string(i) +
           "', 'b', 'mysql', 'h', -1);";
  }
  const std::string command = "sqlite3 '" + (dir / "data" / "data.db").string() + "' \"" + sql + "\"";
  if (std::system(command.c_str()) != 0) std::abort();
  return dir;
}

void BM_RoundTripUnderEvents(benchmark::State& state) {
  constexpr int kRowsPerCall = 10;  // 100 calls a second: 1,000 events a second
  const fs::path dir = folder_with_unreadable_rows(kRowsPerCall);
  vn::testing::BridgeClient bridge(exe(), {{"VARNITUDE_DATA_DIR", (dir / "data").string()},
                                           {"XDG_DATA_HOME", (dir / "home").string()},
                                           {"VARNITUDE_LOG", "off"}});
  std::mutex send;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop; ++i) {
      {
        std::lock_guard lock(send);
        bridge.send_line(R"({"id":"flood","cmd":"get_data_sources"})");
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> micros;
  long events = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(send);
      bridge.send_line(R"({"id":"probe","cmd":"get_app_version"})");
    }
    for (;;) {
      auto line = bridge.read_line();
      if (!line) {
        state.SkipWithError("no answer");
        break;
      }
      if (line->starts_with(R"({"event")")) ++events;
      if (line->starts_with(R"({"id":"probe")")) break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  flood.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  bridge.finish();
  fs::remove_all(dir);
}
BENCHMARK(BM_RoundTripUnderEvents)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
