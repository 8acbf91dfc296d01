// Round trip of a trivial command through the headless bridge, against the same round trip
// through a bare pipe echo (`cat`), which is the floor any line protocol can reach.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bridge_client.h"

extern char** environ;

namespace {

void BM_BridgeRoundTrip(benchmark::State& state) {
  vn::testing::BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "off"}});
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
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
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

}  // namespace

BENCHMARK_MAIN();
