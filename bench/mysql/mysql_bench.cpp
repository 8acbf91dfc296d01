// execute_mysql_query over `varnitude serve --stdio` against `mariadb --batch -e`, and the rows
// read and memory of a read over a million rows in read-only mode.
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

#include "bridge_client.h"
#include "bench_figures.h"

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
        "REPEAT('n', seq % 50), LPAD(seq, 8, '0') FROM vn_bench.seq_1_to_5000"}) {
    if (mysql_query(m, sql) != 0) {
      std::cerr << sql << ": " << mysql_error(m) << "\n";
      return 1;
    }
  }
  mysql_close(m);

  // The program's log goes to a file, so its "Query returned {} rows" line can be read back.
  char log_path[] = "/tmp/vn-mysql-bench-XXXXXX";
  int log_fd = mkstemp(log_path);
  int saved_err = dup(2);
  dup2(log_fd, 2);
  auto bridge = std::make_unique<vn::testing::BridgeClient>(
      VARNITUDE_EXE, std::map<std::string, std::string>{{"VARNITUDE_LOG", "info"}});
  dup2(saved_err, 2);
  nlohmann::json config = {{"name", "bench"},         {"type", "mysql"},  {"host", host},
                           {"port", std::stoi(port)}, {"username", user}, {"password", password},
                           {"database", "vn_bench"}};
  const std::string id = bridge->call("create_data_source", {{"config", config}})["ok"]["id"];
  const nlohmann::json args = {{"datasourceId", id}, {"query", "SELECT * FROM t LIMIT 5000"}};
  if (bridge->call("execute_mysql_query", args)["ok"]["results"]["rows"].size() != 5000) {  // warm-up
    std::cerr << "unexpected answer\n";
    return 1;
  }

  const int runs = 20;
  // The answer line is read whole and not parsed (parsing would be this program's cost, not
  // the command's); the warm-up above was checked.
  const std::string request =
      nlohmann::json({{"id", 1000}, {"cmd", "execute_mysql_query"}, {"args", args}}).dump();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    bridge->send_line(request);
    auto line = bridge->read_line();
    if (!line || line->find("\"truncated\":false") == std::string::npos) {
      std::cerr << "unexpected answer\n";
      return 1;
    }
  }
  const double ours = seconds_since(t0) / runs;
  const std::string cli = "mariadb --batch -h " + host + " -P " + port + " -u " + user + " -p" + password +
                          " vn_bench -e 'SELECT * FROM t LIMIT 5000' > /dev/null";
  std::system(cli.c_str());  // warm-up
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i)
    if (std::system(cli.c_str()) != 0) return 1;
  const double theirs = seconds_since(t0) / runs;
  std::printf("SELECT * FROM t LIMIT 5000 (10 columns), mean of %d runs:\n", runs);
  std::printf("  execute_mysql_query over serve --stdio: %8.2f ms\n", ours * 1000);
  std::printf("  mariadb --batch -e:                     %8.2f ms\n", theirs * 1000);
  std::printf("  ratio: %.2fx\n", ours / theirs);

  // A read over a million rows in read-only mode.
  const long idle_rss = rss_kib(bridge->pid());
  const long idle_peak = peak_kib(bridge->pid());
  t0 = std::chrono::steady_clock::now();
  auto r = bridge->call(
      "execute_mysql_query",
      {{"datasourceId", id},
       {"query", "SELECT seq, seq * 2 AS twice, CONCAT('row-', seq) AS label FROM seq_1_to_1000000"}});
  const double big = seconds_since(t0);
  const long peak = peak_kib(bridge->pid());
  bridge->finish();
  std::ifstream log(log_path);
  std::stringstream text;
  text << log.rdbuf();
  std::smatch found;
  std::string all = text.str();
  std::string rows_read = "?";
  std::regex returned("Query returned ([0-9]+) rows");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), returned); it != std::sregex_iterator(); ++it)
    rows_read = (*it)[1];
  ::unlink(log_path);
  std::printf("SELECT over 1,000,000 rows (read-only mode): %.1f ms, kept %zu rows, truncated %s\n",
              big * 1000, r["ok"]["results"]["rows"].size(), r["ok"]["results"]["truncated"].dump().c_str());
  std::printf("  rows read: %s\n", rows_read.c_str());
  std::printf(
      "  peak memory over idle: %.1f MB (idle RSS %.1f MB, peak before %.1f MB, peak after %.1f MB)\n",
      (peak - idle_rss) / 1024.0, idle_rss / 1024.0, idle_peak / 1024.0, peak / 1024.0);
  return 0;
}
