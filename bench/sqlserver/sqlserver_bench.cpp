// execute_sqlserver_query over a warm `varnitude serve --stdio` beside FreeTDS's `tsql -o q` on
// the same 5,000-row, 10-column result of the TDS peer (pre-encoded rows, over TLS; both sides
// log in afresh on every run, ours twice: the probe and the statement's own connection), and the
// peak memory of a read-only SELECT over 1,000,000 rows.
// Run: build/default/bench/sqlserver/sqlserver_bench [runs] [varnitude program, to compare builds]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "tds_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vn::testing::median;
using vn::testing::status_kb;

// One tsql session: log in, send the batch, read the whole result quietly, leave. Spawned, not
// forked: a fork would leave this process's pages copy-on-write, and the next parse of an answer
// would pay for that.
double run_tsql(const std::filesystem::path& conf, const std::filesystem::path& input) {
  static const std::string conf_var = "FREETDSCONF=" + conf.string();
  std::vector<std::string> env_texts{conf_var, "LC_ALL=C.UTF-8"};
  if (const char* path = std::getenv("PATH")) env_texts.push_back(std::string("PATH=") + path);
  std::vector<char*> env;
  for (auto& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);
  std::string args[] = {"tsql", "-S", "peer", "-U", "sa", "-P", "secret", "-o", "q"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "tsql", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tsql failed (spawn %d, status %d): is freetds-bin installed?\n", rc, status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One command through the bridge: the time until its answer's line has arrived (what the bridge
// does), and the time the client then takes to parse that line, apart.
struct Timed {
  double answer_ms = 0;
  double parse_ms = 0;
  json reply;
};

Timed timed_call(vn::testing::BridgeClient& bridge, long id, const json& args) {
  Timed t;
  const auto start = Clock::now();
  bridge.send_line(json{{"id", id}, {"cmd", "execute_sqlserver_query"}, {"args", args}}.dump());
  for (;;) {
    auto line = bridge.read_line(std::chrono::seconds(60));
    if (!line) {
      std::fprintf(stderr, "no answer from the bridge\n");
      std::exit(1);
    }
    const auto arrived = Clock::now();
    json value = json::parse(*line);
    if (value.value("id", -1L) != id) continue;
    t.answer_ms = std::chrono::duration<double, std::milli>(arrived - start).count();
    t.parse_ms = std::chrono::duration<double, std::milli>(Clock::now() - arrived).count();
    t.reply = std::move(value);
    return t;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  vn::tds::testing::TdsPeer peer("normal", "self", {"--preencode", "5000"});
  const auto conf = peer.dir() / "freetds.conf";
  std::ofstream(conf) << "[peer]\n  host = 127.0.0.1\n  port = " << peer.port()
                      << "\n  tds version = 7.4\n  encryption = require\n";
  const auto input = peer.dir() / "batch.sql";
  std::ofstream(input) << "MANY 5000\ngo\nexit\n";
  const auto one_input = peer.dir() / "one.sql";
  std::ofstream(one_input) << "MANY 1\ngo\nexit\n";

  // This build's bridge, and another build's beside it when one is named: the calls alternate, so
  // both meet the same load.
  struct Side {
    std::string label;
    std::unique_ptr<vn::testing::BridgeClient> bridge;
    std::string id;
    std::vector<double> rows5000, parse, row1;
    std::size_t rows = 0;
  };
  std::vector<Side> sides;
  sides.push_back({"this build", std::make_unique<vn::testing::BridgeClient>(VARNITUDE_EXE)});
  if (argc > 2) sides.push_back({argv[2], std::make_unique<vn::testing::BridgeClient>(argv[2])});
  json config = {{"name", "bench"},     {"type", "sqlserver"}, {"host", "127.0.0.1"}, {"port", peer.port()},
                 {"username", "sa"},    {"password", "secret"}, {"database", "shop"}};
  auto query = [](const std::string& id, const char* sql) {
    return json{{"datasourceId", id}, {"query", sql}, {"database", "shop"}};
  };
  long next_id = 1000000;
  for (Side& s : sides) {
    // An answer of 5,000 rows is about a megabyte: it goes over the pipe at once, not in turns of
    // 64 KiB between the bridge and this reader.
    if (!s.bridge->resize_output(1 << 20)) std::fprintf(stderr, "the output pipe stays at its size\n");
    s.id = s.bridge->call("create_data_source", {{"config", config}})["ok"]["id"];
    (void)timed_call(*s.bridge, next_id++, query(s.id, "SELECT MANY 5000"));  // warm
  }
  (void)run_tsql(conf, input);

  // Beside the 5,000 rows, one row on both sides: what a command costs whatever its result.
  std::vector<double> theirs, theirs_one;
  for (int i = 0; i < runs; ++i) {
    for (Side& s : sides) {
      Timed t = timed_call(*s.bridge, next_id++, query(s.id, "SELECT MANY 5000"));
      s.rows5000.push_back(t.answer_ms);
      s.parse.push_back(t.parse_ms);
      s.rows = t.reply["ok"]["results"]["rows"].size();
    }
    theirs.push_back(run_tsql(conf, input));
    for (Side& s : sides) s.row1.push_back(timed_call(*s.bridge, next_id++, query(s.id, "SELECT MANY 1")).answer_ms);
    theirs_one.push_back(run_tsql(conf, one_input));
  }
  const double b = median(theirs), b1 = median(theirs_one);
  std::printf("%d runs, medians; tsql -o q: 5,000 rows %.2f ms, 1 row %.2f ms\n", runs, b, b1);
  for (const Side& s : sides) {
    const double a = median(s.rows5000), p = median(s.parse), a1 = median(s.row1);
    std::printf(
        "%s: 5,000 rows x 10 columns over TLS: execute_sqlserver_query %.2f ms to its answer (%zu rows), "
        "ratio %.2fx; with the client's parse of the answer (%.2f ms) %.2fx; 1 row %.2f ms, ratio %.2fx\n",
        s.label.c_str(), a, s.rows, a / b, p, (a + p) / b, a1, a1 / b1);
  }

  vn::testing::BridgeClient& bridge = *sides.front().bridge;
  const std::string id = sides.front().id;
  const long idle = status_kb(bridge.pid(), "VmRSS:");
  Timed big = timed_call(bridge, next_id++,
                         {{"datasourceId", id}, {"query", "SELECT MANY 1000000"}, {"database", "shop"}});
  const long peak = status_kb(bridge.pid(), "VmHWM:");
  std::printf(
      "1,000,000-row SELECT: %zu rows kept, truncated %s, %.0f ms, peak RSS %.1f MB over idle %.1f MB "
      "(+%.1f MB)\n",
      big.reply["ok"]["results"]["rows"].size(), big.reply["ok"]["results"]["truncated"].dump().c_str(),
      big.answer_ms, peak / 1024.0, idle / 1024.0, (peak - idle) / 1024.0);
  for (Side& s : sides) s.bridge->finish();
  return 0;
}
