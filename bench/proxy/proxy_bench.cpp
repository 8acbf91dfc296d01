// A query through the SOCKS5 proxy against the same query made directly, in one run: for MySQL
// and PostgreSQL, 50 and 5,000 rows, each call a fresh command over `varnitude serve --stdio`
// (so a fresh server connection, and through the proxy a fresh tunnel). Direct and proxied
// calls alternate; each figure is the median of its calls, and the ratio is proxied / direct.
// With VN_BASELINE_EXE set, the program it names makes the same calls in turn with this build
// (bench_programs.h), and the ratios this build / baseline follow each case.
// OceanBase shares MySQL's connection code and goes the same way.
// Run: tests/servers/with-servers.sh build/default/bench/proxy/proxy_bench [runs]

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "harness_postgres.h"
#include "bench_programs.h"
#include "bridge_client.h"

namespace {

using vn::testing::need;

using nlohmann::json;
using vn::testing::time_ms;

// Rebuilds the MySQL table on each run. No default database is chosen at connect, so every name in
// the statements carries its database, the sequence table seq_1_to_5000 too.
bool seed_mysql() {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, need("VN_TEST_MYSQL_HOST").c_str(), need("VN_TEST_MYSQL_USER").c_str(),
                          need("VN_TEST_MYSQL_PASSWORD").c_str(), nullptr,
                          static_cast<unsigned>(std::stoi(need("VN_TEST_MYSQL_PORT"))), nullptr, 0)) {
    std::fprintf(stderr, "%s\n", mysql_error(m));
    return false;
  }
  // The order matters: the database, then the table, then the rows. OR REPLACE drops the rows of
  // an earlier run, which would otherwise clash with the INSERT on the primary key. For seq 7 the
  // row holds name-7, 1.00, 10.5, 2024-01-22, 10:30:07.250, flag 1, 7000021, seven n's and
  // 00000007.
  for (const char* sql :
       {"CREATE DATABASE IF NOT EXISTS vn_proxy_bench",
        "CREATE OR REPLACE TABLE vn_proxy_bench.t (id INT PRIMARY KEY, name VARCHAR(40), score "
        "DECIMAL(10,2), ratio DOUBLE, born DATE, seen DATETIME(3), flag TINYINT(1), big BIGINT, note TEXT, "
        "code CHAR(8))",
        "INSERT INTO vn_proxy_bench.t SELECT seq, CONCAT('name-', seq), seq / 7, seq * 1.5, '2024-01-15' + "
        "INTERVAL (seq % 300) DAY, '2024-01-15 10:30:00.250' + INTERVAL seq SECOND, seq % 2, seq * 1000003, "
        "REPEAT('n', seq % 50), LPAD(seq, 8, '0') FROM vn_proxy_bench.seq_1_to_5000"}) {
    if (mysql_query(m, sql) != 0) {
      // The message is read from the handle, so it is printed before mysql_close frees it.
      std::fprintf(stderr, "%s: %s\n", sql, mysql_error(m));
      mysql_close(m);
      return false;
    }
  }
  mysql_close(m);
  return true;
}

// Unlike the MySQL table, this one is kept between runs: if it exists, the server skips the
// statement and still reports PGRES_COMMAND_OK, so the result is true. A failed connection gives
// no such status and ends as false.
bool seed_postgresql() {
  PGconn* c = vn::testing::connect_harness_postgres();
  PGresult* r = PQexec(c,
                       "CREATE TABLE IF NOT EXISTS proxy_bench AS SELECT g AS id, g * 2::bigint AS big, "
                       "g::numeric(12,2) / 7 AS num, 'name ' || g AS name, g % 2 = 0 AS flag, now() AS at, "
                       "current_date AS day, g * 1.5::float8 AS ratio, md5(g::text) AS hash, "
                       "jsonb_build_object('g', g) AS doc FROM generate_series(1, 5000) g");
  const bool made = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!made) std::fprintf(stderr, "%s\n", PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
  return made;
}

// kind picks both the command name and the pair of sources to call; rows is the exact count each
// answer must have.
struct Case {
  std::string kind;   // mysql, postgresql
  std::string query;  // the statement
  std::size_t rows;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string proxy = need("VN_TEST_SOCKS5_HOST") + ":" + need("VN_TEST_SOCKS5_PORT");
  if (!seed_mysql() || !seed_postgresql()) return 1;

  // Each program with a data folder of its own, its proxy setting and its four sources.
  struct Side {
    std::filesystem::path dir;
    std::unique_ptr<vn::testing::BridgeClient> bridge;
    std::string mysql_direct, mysql_proxied, pg_direct, pg_proxied;
  };
  // programs and sides grow together at the end of the loop, and a program that is skipped enters
  // neither, so index k means the same program in both and in the Beside figures.
  std::vector<vn::testing::Program> programs;
  std::vector<Side> sides;
  for (const auto& program : vn::testing::programs_to_time(VARNITUDE_EXE)) {
    // mkdtemp writes the folder's name over the X's, so the template is a writable array, made
    // afresh for each program.
    char dir_template[] = "/tmp/vn-proxy-bench-XXXXXX";
    Side side;
    side.dir = ::mkdtemp(dir_template);
    const std::filesystem::path data = side.dir / "data";
    side.bridge = std::make_unique<vn::testing::BridgeClient>(
        program.exe, std::map<std::string, std::string>{{"VARNITUDE_DATA_DIR", data.string()},
                                                        {"XDG_DATA_HOME", (side.dir / "xdg").string()}});
    vn::testing::BridgeClient& bridge = *side.bridge;
    // The proxy address is set before any source exists. If that call fails, the program is left
    // out of the run, its bridge ended before its folder is removed.
    if (!vn::testing::setup_call(bridge, program, "set_socks5_proxy", {{"addr", proxy}})) {
      side.bridge.reset();
      std::filesystem::remove_all(side.dir);
      continue;
    }
    // Makes one source and returns its id. Both sources of a kind get the same config and differ
    // only in the use_proxy flag, so the route is what sets their figures apart.
    auto create = [&](const std::string& kind, bool proxied) {
      json config = kind == "mysql" ? json{{"name", "bench-mysql"},
                                           {"type", "mysql"},
                                           {"host", need("VN_TEST_MYSQL_HOST")},
                                           {"port", std::stoi(need("VN_TEST_MYSQL_PORT"))},
                                           {"username", need("VN_TEST_MYSQL_USER")},
                                           {"password", need("VN_TEST_MYSQL_PASSWORD")},
                                           {"database", "vn_proxy_bench"}}
                                    : vn::testing::harness_postgres_source("bench-pg");
      const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
      // Waiting here keeps the source's first sync from running beside the timed calls.
      vn::testing::wait_for_first_sync(bridge, id);
      if (proxied) {
        // The stored proxy mode: this source's calls go through the proxy.
        sqlite3* h = nullptr;
        sqlite3_open((data / "data.db").c_str(), &h);
        // The program is still running on this data folder and may hold a lock on the database.
        // SQLite then retries for up to 5,000 ms instead of failing at once as busy.
        sqlite3_busy_timeout(h, 5000);
        const std::string sql = "UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'";
        if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
          std::fprintf(stderr, "%s\n", sqlite3_errmsg(h));
          std::exit(1);
        }
        sqlite3_close(h);
      }
      return id;
    };
    side.mysql_direct = create("mysql", false);
    side.mysql_proxied = create("mysql", true);
    side.pg_direct = create("postgresql", false);
    side.pg_proxied = create("postgresql", true);
    programs.push_back(program);
    // Moving the Side hands over the pointer and leaves the BridgeClient where it is.
    sides.push_back(std::move(side));
  }
  const std::vector<Case> cases = {
      {"mysql", "SELECT * FROM t ORDER BY id LIMIT 50", 50},
      {"mysql", "SELECT * FROM t ORDER BY id LIMIT 5000", 5000},
      {"postgresql", "SELECT * FROM proxy_bench ORDER BY id LIMIT 50", 50},
      {"postgresql", "SELECT * FROM proxy_bench ORDER BY id LIMIT 5000", 5000},
  };

  std::printf("a fresh command each call, median of %d calls each, direct and proxied in turn%s\n", runs,
              programs.size() > 1 ? ", this build and the baseline in turns" : "");
  std::printf("%-11s %6s %-10s %12s %12s %7s %12s\n", "kind", "rows", "program", "direct ms", "proxied ms",
              "ratio", "extra ms");
  for (const Case& c : cases) {
    const bool mysql = c.kind == "mysql";
    const std::string cmd = "execute_" + c.kind + "_query";
    // One checked call. A wrong row count ends the whole run, so no median is made from errors or
    // short answers. The check sits inside the timed span, as does the parsing of the reply.
    auto one = [&](vn::testing::BridgeClient& bridge, const std::string& id) {
      json reply = bridge.call(cmd, {{"datasourceId", id}, {"query", c.query}});
      const json& rows = reply["ok"]["results"]["rows"];
      if (!rows.is_array() || rows.size() != c.rows) {
        std::fprintf(stderr, "unexpected answer: %.300s\n", reply.dump().c_str());
        std::exit(1);
      }
    };
    // Both routes of each program are called once untimed, so first-call costs stay out of the
    // medians.
    for (Side& s : sides) {  // warm-up
      one(*s.bridge, mysql ? s.mysql_direct : s.pg_direct);
      one(*s.bridge, mysql ? s.mysql_proxied : s.pg_proxied);
    }
    vn::testing::Beside direct(programs), proxied(programs);
    for (int i = 0; i < runs; ++i) {
      for (std::size_t k : vn::testing::turns(sides.size(), i)) {
        Side& s = sides[k];
        // The direct and the proxied call of a program follow each other within a round, so a slow
        // spell of the machine tends to touch both sides of the ratio.
        direct.add(k, time_ms([&] { one(*s.bridge, mysql ? s.mysql_direct : s.pg_direct); }));
        proxied.add(k, time_ms([&] { one(*s.bridge, mysql ? s.mysql_proxied : s.pg_proxied); }));
      }
    }
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const double d = direct.median_of(k), p = proxied.median_of(k);
      // With a direct median of 4.00 ms and a proxied one of 5.00 ms, the ratio is 1.25x and the
      // extra cost 1.00 ms.
      std::printf("%-11s %6zu %-10s %12.2f %12.2f %6.2fx %12.2f\n", c.kind.c_str(), c.rows,
                  programs[k].label.c_str(), d, p, p / d, p - d);
    }
    // Needs two sides, since index 1 has no figures when one program ran alone. Medians of 9 ms
    // and 10 ms print 0.90: below 1, the first program is the faster.
    if (sides.size() > 1) {
      std::printf("%-11s %6zu this build / baseline: direct %.2f, proxied %.2f\n", c.kind.c_str(), c.rows,
                  direct.median_of(0) / direct.median_of(1), proxied.median_of(0) / proxied.median_of(1));
    }
  }
  // The bridge is ended and released before its folder goes, because the program keeps its data
  // there.
  for (Side& s : sides) {
    s.bridge->finish();
    s.bridge.reset();
    std::filesystem::remove_all(s.dir);
  }
  return 0;
}
