// execute_sqlserver_query over a warm `varnitude serve --stdio` beside FreeTDS's `tsql -o q` on
// the same 5,000-row, 10-column result of the TDS peer (pre-encoded rows, over TLS; both sides
// log in afresh on every run, ours twice: the probe and the statement's own connection), and the
// peak memory of a read-only SELECT over 1,000,000 rows.
// Run: build/default/bench/sqlserver/sqlserver_bench [runs]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// One tsql session: log in, send the batch, read the whole result quietly, leave.
double run_tsql(const std::filesystem::path& conf, const std::filesystem::path& input) {
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setenv("FREETDSCONF", conf.c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::execlp("tsql", "tsql", "-S", "peer", "-U", "sa", "-P", "secret", "-o", "q", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tsql failed (status %d): is freetds-bin installed?\n", status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

  vn::testing::BridgeClient bridge(VARNITUDE_EXE);
  json config = {{"name", "bench"},     {"type", "sqlserver"}, {"host", "127.0.0.1"}, {"port", peer.port()},
                 {"username", "sa"},    {"password", "secret"}, {"database", "shop"}};
  const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
  const json args = {{"datasourceId", id}, {"query", "SELECT MANY 5000"}, {"database", "shop"}};
  (void)bridge.call("execute_sqlserver_query", args);  // warm
  (void)run_tsql(conf, input);

  std::vector<double> ours, theirs;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    json reply = bridge.call("execute_sqlserver_query", args);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    rows = reply["ok"]["results"]["rows"].size();
    theirs.push_back(run_tsql(conf, input));
  }
  const double a = median(ours), b = median(theirs);
  std::printf(
      "5,000 rows x 10 columns over TLS, %d runs, median: execute_sqlserver_query %.2f ms (%zu rows), "
      "tsql -o q %.2f ms, ratio %.2fx\n",
      runs, a, rows, b, a / b);

  const long idle = status_kb(bridge.pid(), "VmRSS:");
  const auto start = Clock::now();
  json big = bridge.call("execute_sqlserver_query",
                         {{"datasourceId", id}, {"query", "SELECT MANY 1000000"}, {"database", "shop"}});
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = status_kb(bridge.pid(), "VmHWM:");
  std::printf(
      "1,000,000-row SELECT: %zu rows kept, truncated %s, %.0f ms, peak RSS %.1f MB over idle %.1f MB "
      "(+%.1f MB)\n",
      big["ok"]["results"]["rows"].size(), big["ok"]["results"]["truncated"].dump().c_str(), took,
      peak / 1024.0, idle / 1024.0, (peak - idle) / 1024.0);
  bridge.finish();
  return 0;
}
