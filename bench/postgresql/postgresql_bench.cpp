// execute_postgresql_query over `varnitude serve --stdio` beside `psql -A -t -c` on the same
// 5,000-row, 10-column SELECT (a fresh server connection each run on both sides), and the
// memory and rows read of a read-only SELECT over 1,000,000 rows. With VN_BASELINE_EXE set, the
// program it names answers the same calls in turn with this build (bench_programs.h).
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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "harness_postgres.h"
#include "bench_programs.h"
#include "bridge_client.h"

namespace {

using vn::testing::need;

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vn::testing::median;
using vn::testing::status_kb;

// Runs one statement on a connection of its own. An error is only printed, so main goes on to the
// timings either way.
void admin(const std::string& sql) {
  PGconn* c = vn::testing::connect_harness_postgres();
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
    std::fprintf(stderr, "%s\n", PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
}

// Milliseconds for one psql process. The clock starts before the fork and stops after waitpid, so
// the figure holds the process start, the connection, the query, the formatting of the rows and
// the exit. The names and settings are looked up before the clock starts, except the password,
// which the child reads.
double run_psql(const std::string& sql) {
  const std::string bin = std::getenv("VN_PG_BIN") ? std::getenv("VN_PG_BIN") : "/usr/lib/postgresql/15/bin";
  const std::string psql = bin + "/psql";
  const std::string host = need("VN_TEST_PG_HOST"), port = need("VN_TEST_PG_PORT");
  const std::string user = need("VN_TEST_PG_USER"), db = need("VN_TEST_PG_DATABASE");
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only descriptor 1 goes to /dev/null. stderr stays as it is, so psql's own error messages
    // still reach the terminal.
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
  // IF NOT EXISTS keeps the table of an earlier run, with the now() and current_date values of
  // that run. A change to this SELECT takes effect only once the old table is dropped.
  admin(
      "CREATE TABLE IF NOT EXISTS bench_mixed AS SELECT g AS id, g * 2::bigint AS big, g::numeric(12,2) / 7 "
      "AS num, "
      "'name ' || g AS name, g % 2 = 0 AS flag, now() AS at, current_date AS day, g * 1.5::float8 AS ratio, "
      "md5(g::text) AS hash, jsonb_build_object('g', g) AS doc FROM generate_series(1, 5000) g");
  admin(
      "CREATE TABLE IF NOT EXISTS bench_million AS SELECT g AS n, md5(g::text) AS t FROM generate_series(1, "
      "1000000) g");
  const std::string sql = "SELECT * FROM bench_mixed ORDER BY id";

  const json config = vn::testing::harness_postgres_source("bench");
  // Each program's log goes to a file of its own, so its "Query returned" line can be read back.
  std::vector<vn::testing::LoggedSource> sides = vn::testing::logged_sources(VARNITUDE_EXE, config);
  // Same order as sides: index k means the same program in sides, programs and ours.
  std::vector<vn::testing::Program> programs;
  for (auto& s : sides) {
    programs.push_back(s.program);
    (void)s.bridge->call("execute_postgresql_query", {{"datasourceId", s.id}, {"query", sql}});  // warm
  }
  (void)run_psql(sql);

  // Round by round: each program (bench_programs.h's turns), then psql.
  vn::testing::Beside ours(programs);
  std::vector<double> theirs;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k : vn::testing::turns(sides.size(), i)) {
      const auto start = Clock::now();
      // call returns parsed JSON, so the span covers the parsing in this process as well as the
      // exchange over stdio.
      json reply =
          sides[k].bridge->call("execute_postgresql_query", {{"datasourceId", sides[k].id}, {"query", sql}});
      ours.add(k, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // Only the first program's count is printed, from its last round. A reply without these keys
      // counts as 0 rows, since operator[] adds a null for a missing key and the size of null is
      // 0.
      if (k == 0) rows = reply["ok"]["results"]["rows"].size();
    }
    theirs.push_back(run_psql(sql));
  }
  const double b = median(theirs);
  std::printf(
      "5,000 rows x 10 columns, %d runs, median: execute_postgresql_query %s (%zu rows), psql -A -t -c "
      "%.2f ms\n",
      runs, ours.text().c_str(), rows, b);
  // The program's median over psql's: 12 ms beside 10 ms prints 1.20x, so above 1 means slower
  // than psql.
  for (std::size_t k = 0; k < sides.size(); ++k)
    std::printf("  %s / psql: %.2fx\n", programs[k].label.c_str(), ours.median_of(k) / b);

  for (std::size_t k = 0; k < sides.size(); ++k) {
    auto& s = sides[k];
    // The resident size now, after the timed runs, so idle includes whatever memory those runs
    // left in the process.
    const long idle = status_kb(s.bridge->pid(), "VmRSS:");
    json big = s.bridge->call("execute_postgresql_query",
                              {{"datasourceId", s.id}, {"query", "SELECT * FROM bench_million"}});
    // VmHWM is the highest resident size since the process started, not since idle was read. It
    // has to be read before finish, while the process still has its /proc entry. An idle of 40,960
    // kB and a peak of 61,440 kB print as 40.0, 60.0 and +20.0 MB.
    const long peak = status_kb(s.bridge->pid(), "VmHWM:");
    s.bridge->finish();
    std::string read_line;
    {
      std::ifstream in(s.log_path);
      std::string line;
      // Each match replaces the one before, so the last one stays: the million-row query ran after
      // the warm-up and the timed runs. With no match the printed log text is empty.
      while (std::getline(in, line)) {
        if (line.find("Query returned") != std::string::npos) read_line = line;
      }
    }
    std::printf(
        "%s: 1,000,000-row SELECT (read-only): %zu rows kept, truncated %s, log \"%s\", peak RSS %.1f MB "
        "over "
        "idle %.1f MB (+%.1f MB)\n",
        programs[k].label.c_str(), big["ok"]["results"]["rows"].size(),
        big["ok"]["results"]["truncated"].dump().c_str(), read_line.c_str(), peak / 1024.0, idle / 1024.0,
        (peak - idle) / 1024.0);
    ::unlink(s.log_path.c_str());
  }
  return 0;
}
