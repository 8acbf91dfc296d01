// The headless bridge as a client sees it:
// - round trip of a trivial command, against the same round trip through a bare pipe echo (`cat`),
//   which is the floor any line protocol can reach;
// - pipelined `get_app_version` calls (answers per second, many calls in flight);
// - the round trip of one call while the bridge emits about 1,000 events per second (log events
//   of stored rows it skips, the events a real front end sees).
// With VN_BASELINE_EXE set, the program it names takes each case in turn with this build.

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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "bridge_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The programs measured: this build, and the one VN_BASELINE_EXE names beside it (bench_programs.h).
// With two, each iteration times both in turn (bench_programs.h's turns), and each program's median
// goes in a counter of its own beside their ratio.
const std::vector<vn::testing::Program>& programs() {
  static const std::vector<vn::testing::Program> list = vn::testing::programs_to_time(VARNITUDE_EXE);
  return list;
}

// Counters `<name>_<program>` (median) for each program, and `<name>_ratio` (this build / baseline).
void report(benchmark::State& state, const vn::testing::Beside& times, const std::string& name) {
  const auto& list = programs();
  for (std::size_t k = 0; k < list.size(); ++k) {
    std::string label = list[k].label;
    std::replace(label.begin(), label.end(), ' ', '_');
    state.counters[name + "_" + label] = times.median_of(k);
  }
  if (list.size() == 2 && times.median_of(1) > 0)
    state.counters[name + "_ratio"] = times.median_of(0) / times.median_of(1);
}

std::vector<std::unique_ptr<vn::testing::BridgeClient>> bridges(
    const std::map<std::string, std::string>& env = {{"VARNITUDE_LOG", "off"}}) {
  std::vector<std::unique_ptr<vn::testing::BridgeClient>> out;
  for (const auto& p : programs()) out.push_back(std::make_unique<vn::testing::BridgeClient>(p.exe, env));
  return out;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto sides = bridges();
  vn::testing::Beside us(programs());
  long round = 0;
  for (auto _ : state) {
    for (std::size_t k : vn::testing::turns(sides.size(), round++)) {
      const auto start = std::chrono::steady_clock::now();
      sides[k]->send_line(R"({"id":1,"cmd":"get_app_version"})");
      auto line = sides[k]->read_line();
      us.add(k, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (!line) state.SkipWithError("no answer");
      benchmark::DoNotOptimize(line);
    }
  }
  report(state, us, "us");
  for (auto& b : sides) b->finish();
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
  auto sides = bridges();
  std::string batch;
  for (int i = 0; i < kCalls; ++i)
    batch += R"({"id":)" + std::to_string(i) +
             R"(,"cmd":"get_app_version"})"
             "\n";
  batch.pop_back();
  vn::testing::Beside ms(programs());
  long round = 0;
  for (auto _ : state) {
    for (std::size_t k : vn::testing::turns(sides.size(), round++)) {
      vn::testing::BridgeClient& bridge = *sides[k];
      int answers = 0;
      ms.add(k, vn::testing::time_ms([&] {
               std::thread writer([&] { bridge.send_line(batch); });
               while (answers < kCalls) {
                 if (!bridge.read_line()) break;
                 ++answers;
               }
               writer.join();
             }));
      if (answers != kCalls) state.SkipWithError("answers missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls * static_cast<std::int64_t>(sides.size()));
  report(state, ms, "ms");
  const auto& list = programs();
  for (std::size_t k = 0; k < list.size(); ++k) {
    std::string label = list[k].label;
    std::replace(label.begin(), label.end(), ' ', '_');
    if (ms.median_of(k) > 0) state.counters["calls_per_s_" + label] = kCalls * 1000.0 / ms.median_of(k);
  }
  for (auto& b : sides) b->finish();
}
BENCHMARK(BM_PipelinedVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

// A data folder whose `datasources` table holds `rows` rows that cannot be read: every
// `get_data_sources` then logs (and so emits) one warning per row.
fs::path folder_with_unreadable_rows(int rows) {
  char tmpl[] = "/tmp/vn-bridge-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path dir = tmpl;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  {
    vn::testing::BridgeClient bridge(programs().front().exe, {{"VARNITUDE_DATA_DIR", (dir / "data").string()},
                                                              {"XDG_DATA_HOME", (dir / "home").string()}});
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
  // Each program on a copy of the folder, its own flood beside it.
  std::vector<std::unique_ptr<vn::testing::BridgeClient>> sides;
  for (std::size_t k = 0; k < programs().size(); ++k) {
    const fs::path own = dir / ("program-" + std::to_string(k));
    fs::create_directories(own);
    fs::copy(dir / "data", own / "data", fs::copy_options::recursive);
    fs::create_directories(own / "home");
    sides.push_back(std::make_unique<vn::testing::BridgeClient>(
        programs()[k].exe, std::map<std::string, std::string>{{"VARNITUDE_DATA_DIR", (own / "data").string()},
                                                              {"XDG_DATA_HOME", (own / "home").string()},
                                                              {"VARNITUDE_LOG", "off"}}));
  }
  std::vector<std::mutex> send(sides.size());
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  for (std::size_t k = 0; k < sides.size(); ++k) {
    floods.emplace_back([&, k] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop; ++i) {
        {
          std::lock_guard lock(send[k]);
          sides[k]->send_line(R"({"id":"flood","cmd":"get_data_sources"})");
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  vn::testing::Beside micros(programs());
  long events = 0;
  const auto began = std::chrono::steady_clock::now();
  long round = 0;
  for (auto _ : state) {
    for (std::size_t k : vn::testing::turns(sides.size(), round++)) {
      const auto start = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(send[k]);
        sides[k]->send_line(R"({"id":"probe","cmd":"get_app_version"})");
      }
      for (;;) {
        auto line = sides[k]->read_line();
        if (!line) {
          state.SkipWithError("no answer");
          break;
        }
        if (k == 0 && line->starts_with(R"({"event")")) ++events;
        if (line->starts_with(R"({"id":"probe")")) break;
      }
      micros.add(k,
                 std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stop = true;
  for (auto& t : floods) t.join();
  const auto& list = programs();
  for (std::size_t k = 0; k < list.size(); ++k) {
    std::vector<double> v = micros.of(k);
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    std::string label = list[k].label;
    std::replace(label.begin(), label.end(), ' ', '_');
    state.counters["p50_us_" + label] = v[v.size() / 2];
    state.counters["p99_us_" + label] = v[v.size() * 99 / 100];
  }
  if (list.size() == 2 && micros.median_of(1) > 0)
    state.counters["p50_ratio"] = micros.median_of(0) / micros.median_of(1);
  // This build's events, over the whole time of the loop.
  state.counters["events_per_s"] =
      events / std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (auto& b : sides) b->finish();
  fs::remove_all(dir);
}
BENCHMARK(BM_RoundTripUnderEvents)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
