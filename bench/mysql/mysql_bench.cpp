// execute_mysql_query over `varnitude serve --stdio` against `mariadb --batch -e` on two
// 5,000-row SELECTs (four columns: an int, a 32-character text, a double, a datetime; and ten
// columns of mixed types) and a 50-row one on a server with 2,000 more tables (the comment
// lookup's share), each with its ratio to the mariadb process, and the rows read and
// memory of a read over a million rows in read-only mode. With VN_BASELINE_EXE set, the program it
// names answers the same calls in turn with this build (bench_programs.h).
// Run through tests/servers/with-servers.sh (it needs the harness's MariaDB).

#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_programs.h"
#include "bridge_client.h"

namespace {

using vn::testing::need;

long peak_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// `count` tables of three columns in a database of their own (definitions only), on `m`.
bool add_tables(MYSQL* m, int count) {
  bool good = mysql_query(m, "CREATE DATABASE IF NOT EXISTS vn_many") == 0;
  for (int i = 0; good && i < count; ++i) {
    const std::string sql = "CREATE OR REPLACE TABLE vn_many.t" + std::to_string(i) +
                            " (id INT, name VARCHAR(20), n INT) ENGINE=MEMORY";
    good = mysql_query(m, sql.c_str()) == 0;
  }
  if (!good) std::cerr << "adding tables: " << mysql_error(m) << "\n";
  return good;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const std::string host = need("VN_TEST_MYSQL_HOST"), port = need("VN_TEST_MYSQL_PORT"),
                    user = need("VN_TEST_MYSQL_USER"), password = need("VN_TEST_MYSQL_PASSWORD");
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), nullptr, std::stoi(port), nullptr,
                          0)) {
    std::cerr << mysql_error(m) << "\n";
    return 1;
  }
  for (const char* sql :
       {"CREATE DATABASE IF NOT EXISTS vn_bench",
        "CREATE OR REPLACE TABLE vn_bench.t (id INT PRIMARY KEY, name VARCHAR(40), score DECIMAL(10,2), "
        "ratio DOUBLE, born DATE, seen DATETIME(3), flag TINYINT(1), big BIGINT, note TEXT, code CHAR(8))",
        "INSERT INTO vn_bench.t SELECT seq, CONCAT('name-', seq), seq / 7, seq * 1.5, '2024-01-15' + "
        "INTERVAL "
        "(seq % 300) DAY, '2024-01-15 10:30:00.250' + INTERVAL seq SECOND, seq % 2, seq * 1000003, "
        "REPEAT('n', seq % 50), LPAD(seq, 8, '0') FROM vn_bench.seq_1_to_5000",
        "CREATE OR REPLACE TABLE vn_bench.t4 (id INT PRIMARY KEY, name VARCHAR(32), ratio DOUBLE, seen "
        "DATETIME)",
        "INSERT INTO vn_bench.t4 SELECT seq, MD5(seq), seq * 0.37, '2024-01-15 10:30:00' + INTERVAL seq "
        "MINUTE "
        "FROM vn_bench.seq_1_to_5000"}) {
    if (mysql_query(m, sql) != 0) {
      std::cerr << sql << ": " << mysql_error(m) << "\n";
      return 1;
    }
  }

  nlohmann::json config = {{"name", "bench"},         {"type", "mysql"},  {"host", host},
                           {"port", std::stoi(port)}, {"username", user}, {"password", password},
                           {"database", "vn_bench"}};
  // Each program's log goes to a file of its own, so its "Query returned {} rows" line can be read back.
  std::vector<vn::testing::LoggedSource> sides = vn::testing::logged_sources(VARNITUDE_EXE, config);
  std::vector<vn::testing::Program> programs;
  for (const auto& s : sides) programs.push_back(s.program);
  struct Case {
    const char* query;
    const char* what;
    std::size_t rows;
    int more_tables;  // created on the server before the case
  };
  const Case cases[] = {
      {"SELECT * FROM t4 LIMIT 5000", "4 columns: int, 32-character text, double, datetime", 5000, 0},
      {"SELECT * FROM t LIMIT 5000", "10 columns", 5000, 0},
      // The column comments of the table read, on a server that holds 2,000 tables more.
      {"SELECT * FROM t4 LIMIT 50", "4 columns, beside 2,000 more tables", 50, 2000}};
  const int runs = 20;
  for (const Case& c : cases) {
    if (c.more_tables > 0 && !add_tables(m, c.more_tables)) return 1;
    const std::string query = c.query;
    for (auto& s : sides) {
      const nlohmann::json args = {{"datasourceId", s.id}, {"query", query}};
      const nlohmann::json warm = s.bridge->call("execute_mysql_query", args);
      if (warm["ok"]["results"]["rows"].size() != c.rows) {  // warm-up
        std::cerr << s.program.label << ": unexpected answer: " << warm.dump().substr(0, 300) << "\n";
        return 1;
      }
    }
    const std::string cli = "mariadb --batch -h " + host + " -P " + port + " -u " + user + " -p" + password +
                            " vn_bench -e '" + query + "' > /dev/null";
    std::system(cli.c_str());  // warm-up

    // Round by round: each program (bench_programs.h's turns), then the command-line client. The
    // answer line is read whole and not parsed (parsing would be this program's cost, not the
    // command's); the warm-up above was checked.
    vn::testing::Beside ours(programs);
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
      for (std::size_t k : vn::testing::turns(sides.size(), i)) {
        const std::string answer_start = "{\"id\":" + std::to_string(1000 + i) + ",";
        const std::string request =
            nlohmann::json({{"id", 1000 + i},
                            {"cmd", "execute_mysql_query"},
                            {"args", {{"datasourceId", sides[k].id}, {"query", query}}}})
                .dump();
        bool good = false;
        std::string last;
        ours.add(k, vn::testing::time_ms([&] {
                   sides[k].bridge->send_line(request);
                   auto line = sides[k].bridge->read_line();
                   while (line && !line->starts_with(answer_start)) {  // an event line, not the answer
                     last = *line;
                     line = sides[k].bridge->read_line();
                   }
                   good = line && line->find("\"truncated\":false") != std::string::npos;
                   if (line) last = *line;
                 }));
        if (!good) {
          std::cerr << sides[k].program.label << ": unexpected answer: " << last.substr(0, 300) << "\n";
          return 1;
        }
      }
      bool good = true;
      theirs.push_back(vn::testing::time_ms([&] { good = std::system(cli.c_str()) == 0; }));
      if (!good) return 1;
    }
    const double peer = vn::testing::median(theirs);
    std::printf("%s (%s), median of %d runs, in turns:\n", c.query, c.what, runs);
    std::printf("  execute_mysql_query over serve --stdio: %s\n", ours.text().c_str());
    std::printf("  mariadb --batch -e:                     %.2f ms\n", peer);
    for (std::size_t k = 0; k < sides.size(); ++k)
      std::printf("  %s / mariadb: %.2fx\n", programs[k].label.c_str(), ours.median_of(k) / peer);
  }

  mysql_close(m);

  // A read over a million rows in read-only mode, by each program in turn.
  for (auto& s : sides) {
    const long idle_rss = rss_kib(s.bridge->pid());
    const long idle_peak = peak_kib(s.bridge->pid());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.bridge->call(
        "execute_mysql_query",
        {{"datasourceId", s.id},
         {"query", "SELECT seq, seq * 2 AS twice, CONCAT('row-', seq) AS label FROM seq_1_to_1000000"}});
    const double big = seconds_since(t0);
    const long peak = peak_kib(s.bridge->pid());
    s.bridge->finish();
    std::ifstream log(s.log_path);
    std::stringstream text;
    text << log.rdbuf();
    std::string all = text.str();
    std::string rows_read = "?";
    std::regex returned("Query returned ([0-9]+) rows");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), returned); it != std::sregex_iterator(); ++it)
      rows_read = (*it)[1];
    ::unlink(s.log_path.c_str());
    std::printf("%s: SELECT over 1,000,000 rows (read-only mode): %.1f ms, kept %zu rows, truncated %s\n",
                s.program.label.c_str(), big * 1000, r["ok"]["results"]["rows"].size(),
                r["ok"]["results"]["truncated"].dump().c_str());
    std::printf("  rows read: %s\n", rows_read.c_str());
    std::printf(
        "  peak memory over idle: %.1f MB (idle RSS %.1f MB, peak before %.1f MB, peak after %.1f MB)\n",
        (peak - idle_rss) / 1024.0, idle_rss / 1024.0, idle_peak / 1024.0, peak / 1024.0);
  }
  return 0;
}
