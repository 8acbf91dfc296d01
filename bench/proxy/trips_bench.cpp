// One MySQL query of 50 rows over a network with a 20 ms round trip (a relay of our own on
// loopback that holds every chunk 10 ms each way), each call a fresh `execute_mysql_query` over
// `varnitude serve --stdio`, against `mariadb --batch` through the same relay; then the same
// command through a SOCKS5 proxy (microsocks, which sets no TCP_NODELAY) placed behind the relay,
// against the direct figure plus one SOCKS5 connect through that road. Prints the medians, the
// ratios against their goals (1.3x of mariadb; 1.5x of direct + one SOCKS5 connect) and, for
// one call of each, the round trips the client waited for and the commands it sent.
// Run: tests/servers/with-servers.sh build/default/bench/proxy/trips_bench [runs]

#include <fcntl.h>
#include <mysql.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "own_microsocks.h"
#include "wire_relay.h"

extern char** environ;

namespace {

using nlohmann::json;
using vn::testing::median;
using vn::testing::need;
using vn::testing::time_ms;
using vn::testing::WireRelay;

constexpr std::chrono::milliseconds kOneWay{10};
constexpr const char* kQuery = "SELECT * FROM t ORDER BY id LIMIT 50";

bool seed() {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, need("VN_TEST_MYSQL_HOST").c_str(), need("VN_TEST_MYSQL_USER").c_str(),
                          need("VN_TEST_MYSQL_PASSWORD").c_str(), nullptr,
                          static_cast<unsigned>(std::stoi(need("VN_TEST_MYSQL_PORT"))), nullptr, 0)) {
    std::fprintf(stderr, "%s\n", mysql_error(m));
    return false;
  }
  for (const char* sql :
       {"CREATE DATABASE IF NOT EXISTS vn_trips_bench",
        "CREATE OR REPLACE TABLE vn_trips_bench.t (id INT PRIMARY KEY COMMENT 'the key', name VARCHAR(40), "
        "score DECIMAL(10,2), ratio DOUBLE, born DATE, seen DATETIME(3), flag TINYINT(1), note TEXT)",
        "INSERT INTO vn_trips_bench.t SELECT seq, CONCAT('name-', seq), seq / 7, seq * 1.5, '2024-01-15' + "
        "INTERVAL seq DAY, '2024-01-15 10:30:00.250' + INTERVAL seq SECOND, seq % 2, REPEAT('n', seq) "
        "FROM vn_trips_bench.seq_1_to_50"}) {
    if (mysql_query(m, sql) != 0) {
      std::fprintf(stderr, "%s: %s\n", sql, mysql_error(m));
      mysql_close(m);
      return false;
    }
  }
  mysql_close(m);
  return true;
}

// `mariadb --batch` through the relay, its output dropped: whether it exited 0.
bool mariadb_batch(std::uint16_t port) {
  const std::string p = std::to_string(port), user = need("VN_TEST_MYSQL_USER");
  const std::string password = "--password=" + need("VN_TEST_MYSQL_PASSWORD");
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "--batch", "--protocol=TCP", "-h", "127.0.0.1",
                                   "-P", p, "-u", user, password, "vn_trips_bench", "-e", kQuery};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "mariadb", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A SOCKS5 greeting and CONNECT to the server through the relay in front of the proxy, until
// the proxy's answer to the CONNECT.
bool socks5_connect(std::uint16_t relay_port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(relay_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  auto exchange = [&](const std::string& out, std::size_t in) {
    if (!ok || ::send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    char buf[64];
    std::size_t got = 0;
    while (got < in) {
      ssize_t n = ::recv(s, buf + got, in - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return buf[1] == 0;
  };
  const auto port = static_cast<std::uint16_t>(std::stoi(need("VN_TEST_MYSQL_PORT")));
  std::string connect = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  ok = exchange(std::string("\x05\x01\x00", 3), 2) && exchange(connect, 10);
  ::close(s);
  return ok;
}

std::string commands(const WireRelay::Tally& t) {
  std::string out;
  for (auto c : t.commands) out += (out.empty() ? "" : " ") + WireRelay::command_name(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (!seed()) return 1;
  const auto server_port = static_cast<std::uint16_t>(std::stoi(need("VN_TEST_MYSQL_PORT")));
  WireRelay direct_road("127.0.0.1", server_port, kOneWay);
  vn::testing::OwnMicrosocks proxy("127.0.0.1");
  if (direct_road.port() == 0 || proxy.pid <= 0) {
    std::fprintf(stderr, "no relay or no microsocks (package microsocks)\n");
    return 1;
  }
  WireRelay proxy_road("127.0.0.1", static_cast<std::uint16_t>(proxy.port), kOneWay);

  char dir_template[] = "/tmp/vn-trips-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  auto bridge = std::make_unique<vn::testing::BridgeClient>(
      VARNITUDE_EXE, std::map<std::string, std::string>{{"VARNITUDE_DATA_DIR", (dir / "data").string()},
                                                        {"XDG_DATA_HOME", (dir / "xdg").string()}});
  auto create = [&](std::uint16_t port) {
    json config = {{"name", "trips-" + std::to_string(port)},
                   {"type", "mysql"},
                   {"host", "127.0.0.1"},
                   {"port", port},
                   {"username", need("VN_TEST_MYSQL_USER")},
                   {"password", need("VN_TEST_MYSQL_PASSWORD")},
                   {"database", "vn_trips_bench"}};
    return bridge->call("create_data_source", {{"config", config}})["ok"]["id"].get<std::string>();
  };
  // Direct: through the relay to the server. Proxied: to the server itself, through the proxy
  // reached over the relay.
  const std::string direct_id = create(direct_road.port());
  const std::string proxied_id = create(server_port);
  auto query = [&](const std::string& id) {
    json reply = bridge->call("execute_mysql_query", {{"datasourceId", id}, {"query", kQuery}});
    const json& rows = reply["ok"]["results"]["rows"];
    if (!rows.is_array() || rows.size() != 50) {
      std::fprintf(stderr, "unexpected answer: %.300s\n", reply.dump().c_str());
      std::exit(1);
    }
  };
  // One call of each, counted.
  auto counted = [](WireRelay& road, auto call) {
    road.wait_idle(std::chrono::seconds(30));  // the sync that follows a new source has ended
    road.reset();
    call();
    road.wait_idle(std::chrono::seconds(30));
    return road.tally();
  };
  query(direct_id);  // warm-up
  const auto ours = counted(direct_road, [&] { query(direct_id); });
  if (!mariadb_batch(direct_road.port())) {
    std::fprintf(stderr, "mariadb --batch failed\n");
    return 1;
  }
  const auto theirs = counted(direct_road, [&] { mariadb_batch(direct_road.port()); });
  bridge->call("set_socks5_proxy", {{"addr", "127.0.0.1:" + std::to_string(proxy_road.port())}});
  {
    // The stored proxy mode: the proxied source's calls go through the proxy.
    sqlite3* h = nullptr;
    sqlite3_open((dir / "data" / "data.db").c_str(), &h);
    sqlite3_busy_timeout(h, 5000);
    const std::string sql = "UPDATE datasources SET use_proxy = 1 WHERE id = '" + proxied_id + "'";
    const bool stored = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!stored) std::fprintf(stderr, "%s\n", sqlite3_errmsg(h));
    sqlite3_close(h);
    if (!stored) return 1;
  }
  query(proxied_id);  // warm-up
  const auto tunnelled = counted(proxy_road, [&] { query(proxied_id); });

  std::vector<double> ours_ms, theirs_ms, proxied_ms, socks_ms;
  for (int i = 0; i < runs; ++i) {
    ours_ms.push_back(time_ms([&] { query(direct_id); }));
    theirs_ms.push_back(time_ms([&] { mariadb_batch(direct_road.port()); }));
    proxied_ms.push_back(time_ms([&] { query(proxied_id); }));
    socks_ms.push_back(time_ms([&] { socks5_connect(proxy_road.port()); }));
  }
  const double o = median(ours_ms), t = median(theirs_ms), p = median(proxied_ms), s = median(socks_ms);
  std::printf("50 rows, a %lld ms round trip, median of %d calls each\n",
              static_cast<long long>(2 * kOneWay.count()), runs);
  std::printf("%-34s %9s %7s %6s  %s\n", "", "ms", "turns", "conns", "commands of one call");
  std::printf("%-34s %9.1f %7zu %6zu  %s\n", "execute_mysql_query, direct", o, ours.turns, ours.connections,
              commands(ours).c_str());
  std::printf("%-34s %9.1f %7zu %6zu  %s\n", "mariadb --batch", t, theirs.turns, theirs.connections,
              commands(theirs).c_str());
  std::printf("%-34s %9.1f %7zu %6zu  %s\n", "execute_mysql_query, SOCKS5", p, tunnelled.turns,
              tunnelled.connections, "(the proxy's road: SOCKS5 and MySQL)");
  std::printf("%-34s %9.1f\n", "one SOCKS5 connect", s);
  std::printf("direct / mariadb:             %.2fx (goal 1.3x)\n", o / t);
  std::printf("SOCKS5 / (direct + connect):  %.2fx (goal 1.5x)\n", p / (o + s));
  bridge->finish();
  bridge.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
