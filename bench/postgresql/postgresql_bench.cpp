// execute_postgresql_query over `varnitude serve --stdio` beside `psql -A -t -c` on the same
// 5,000-row, 10-column SELECT (a fresh server connection each run on both sides), and the
// memory and rows read of a read-only SELECT over 1,000,000 rows.
// Run: tests/servers/with-servers.sh build/default/bench/postgresql/postgresql_bench [runs]

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"

namespace {

using vn::testing::need;

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vn::testing::median;
using vn::testing::status_kb;

void admin(const std::string& sql) {
  const std::string host = need("VN_TEST_PG_HOST"), port = need("VN_TEST_PG_PORT");
  const std::string user = need("VN_TEST_PG_USER"), password = need("VN_TEST_PG_PASSWORD");
  const std::string db = need("VN_TEST_PG_DATABASE");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
    std::fprintf(stderr, "%s\n", PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
}

double run_psql(const std::string& sql) {
  const std::string bin = std::getenv("VN_PG_BIN") ? std::getenv("VN_PG_BIN") : "/usr/lib/postgresql/15/bin";
  const std::string psql = bin + "/psql";
  const std::string host = need("VN_TEST_PG_HOST"), port = need("VN_TEST_PG_PORT");
  const std::string user = need("VN_TEST_PG_USER"), db = need("VN_TEST_PG_DATABASE");
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("PGPASSWORD", need("VN_TEST_PG_PASSWORD").c_str(), 1);
    ::execl(psql.c_str(), "psql", "-X", "-A", "-t", "-h", host.c_str(), "-p", port.c_str(), "-U",
            user.c_str(), "-d", db.c_str(), "-c", sql.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  admin(
      "CREATE TABLE IF NOT EXISTS bench_mixed AS SELECT g AS id, g * 2::bigint AS big, g::numeric(12,2) / 7 "
      "AS num, "
      "'name ' || g AS name, g % 2 = 0 AS flag, now() AS at, current_date AS day, g * 1.5::float8 AS ratio, "
      "md5(g::text) AS hash, jsonb_build_object('g', g) AS doc FROM generate_series(1, 5000) g");
  admin(
      "CREATE TABLE IF NOT EXISTS bench_million AS SELECT g AS n, md5(g::text) AS t FROM generate_series(1, "
      "1000000) g");
  const std::string sql = "SELECT * FROM bench_mixed ORDER BY id";

  char log_path[] = "/tmp/vn-pg-bench-log-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  const int saved = ::dup(2);
  ::dup2(log_fd, 2);  // the bridge's log lines go to the file
  vn::testing::BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "info"}});
  ::dup2(saved, 2);
  json config = {{"name", "bench"},
                 {"type", "postgresql"},
                 {"host", need("VN_TEST_PG_HOST")},
                 {"port", std::stoi(need("VN_TEST_PG_PORT"))},
                 {"username", need("VN_TEST_PG_USER")},
                 {"password", need("VN_TEST_PG_PASSWORD")},
                 {"database", need("VN_TEST_PG_DATABASE")}};
  const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
  const json args = {{"datasourceId", id}, {"query", sql}};
  (void)bridge.call("execute_postgresql_query", args);  // warm
  (void)run_psql(sql);

  std::vector<double> ours, theirs;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    json reply = bridge.call("execute_postgresql_query", args);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    rows = reply["ok"]["results"]["rows"].size();
    theirs.push_back(run_psql(sql));
  }
  const double a = median(ours), b = median(theirs);
  std::printf(
      "5,000 rows x 10 columns, %d runs, median: execute_postgresql_query %.2f ms (%zu rows), "
      "psql -A -t -c %.2f ms, ratio %.2fx\n",
      runs, a, rows, b, a / b);

  const long idle = status_kb(bridge.pid(), "VmRSS:");
  json big = bridge.call("execute_postgresql_query",
                         {{"datasourceId", id}, {"query", "SELECT * FROM bench_million"}});
  const long peak = status_kb(bridge.pid(), "VmHWM:");
  std::string read_line;
  {
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("Query returned") != std::string::npos) read_line = line;
    }
  }
  std::printf(
      "1,000,000-row SELECT (read-only): %zu rows kept, truncated %s, log \"%s\", peak RSS %.1f MB over idle "
      "%.1f MB (+%.1f MB)\n",
      big["ok"]["results"]["rows"].size(), big["ok"]["results"]["truncated"].dump().c_str(),
      read_line.c_str(), peak / 1024.0, idle / 1024.0, (peak - idle) / 1024.0);
  bridge.finish();
  ::unlink(log_path);
  return 0;
}
