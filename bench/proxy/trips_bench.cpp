// One MySQL query of 50 rows over a network with a round trip of 20 ms and of 50 ms (relays of our
// own on loopback that hold every chunk 10 ms, or 25 ms, each way), each call a fresh
// `execute_mysql_query` over `varnitude serve --stdio`, against `mariadb --batch` through the same
// relay, the two timed in turn; then, at 10 ms, the same command through a SOCKS5 proxy
// (microsocks, which sets no TCP_NODELAY) placed behind the relay, against the direct figure plus
// one SOCKS5 connect through that road. Prints the medians, the ratios against their goals (1.15x
// of mariadb at 10 ms, 1.2x at 25 ms; 1.5x of direct + one SOCKS5 connect) and, for one call of
// each, the round trips the client waited for and the commands it sent. With VN_BASELINE_EXE set,
// that program's calls are timed (and counted) with this build's in the same rounds, each program
// first in every other round.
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
#include "bench_programs.h"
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
  // The roads to the server: each one-way delay with its goal against mariadb --batch.
  struct Road {
    std::chrono::milliseconds one_way;
    double goal;
    std::unique_ptr<WireRelay> relay;
    WireRelay::Tally theirs;
    std::vector<double> theirs_ms;
  };
  std::vector<Road> roads;
  roads.push_back({std::chrono::milliseconds(10), 1.15});
  roads.push_back({std::chrono::milliseconds(25), 1.2});
  for (Road& road : roads) road.relay = std::make_unique<WireRelay>("127.0.0.1", server_port, road.one_way);
  const std::chrono::milliseconds proxy_one_way = roads[0].one_way;
  vn::testing::OwnMicrosocks proxy("127.0.0.1");
  if (roads[0].relay->port() == 0 || roads[1].relay->port() == 0 || proxy.pid <= 0) {
    std::fprintf(stderr, "no relay or no microsocks (package microsocks)\n");
    return 1;
  }
  WireRelay proxy_road("127.0.0.1", static_cast<std::uint16_t>(proxy.port), proxy_one_way);

  // Each program timed: its bridge, with a data folder of its own, a source for each road and one
  // reached through the proxy, and its figures.
  struct Timed {
    vn::testing::Program program;
    std::filesystem::path dir;
    std::unique_ptr<vn::testing::BridgeClient> bridge;
    std::vector<std::string> road_ids;
    std::string proxied_id;
    std::vector<WireRelay::Tally> tallies;
    WireRelay::Tally tunnelled;
    std::vector<std::vector<double>> ms;  // per road
    std::vector<double> proxied_ms;
  };
  std::vector<Timed> timed;
  for (const auto& program : vn::testing::programs_to_time(VARNITUDE_EXE)) {
    Timed t;
    t.program = program;
    char dir_template[] = "/tmp/vn-trips-bench-XXXXXX";
    t.dir = ::mkdtemp(dir_template);
    t.bridge = std::make_unique<vn::testing::BridgeClient>(
        program.exe, std::map<std::string, std::string>{{"VARNITUDE_DATA_DIR", (t.dir / "data").string()},
                                                        {"XDG_DATA_HOME", (t.dir / "xdg").string()}});
    t.ms.resize(roads.size());
    timed.push_back(std::move(t));
  }
  auto create = [&](Timed& t, std::uint16_t port) {
    json config = {{"name", "trips-" + std::to_string(port)},
                   {"type", "mysql"},
                   {"host", "127.0.0.1"},
                   {"port", port},
                   {"username", need("VN_TEST_MYSQL_USER")},
                   {"password", need("VN_TEST_MYSQL_PASSWORD")},
                   {"database", "vn_trips_bench"}};
    const std::string id = t.bridge->call("create_data_source", {{"config", config}})["ok"]["id"].get<std::string>();
    vn::testing::wait_for_first_sync(*t.bridge, id);
    return id;
  };
  auto query = [&](Timed& t, const std::string& id) {
    json reply = t.bridge->call("execute_mysql_query", {{"datasourceId", id}, {"query", kQuery}});
    const json& rows = reply["ok"]["results"]["rows"];
    if (!rows.is_array() || rows.size() != 50) {
      std::fprintf(stderr, "%s: unexpected answer: %.300s\n", t.program.label.c_str(), reply.dump().c_str());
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
  for (Timed& t : timed) {
    // Direct: through a relay to the server. Proxied: to the server itself, through the proxy
    // reached over the relay.
    for (Road& road : roads) t.road_ids.push_back(create(t, road.relay->port()));
    t.proxied_id = create(t, server_port);
    for (std::size_t r = 0; r < roads.size(); ++r) {
      query(t, t.road_ids[r]);  // warm-up
      t.tallies.push_back(counted(*roads[r].relay, [&] { query(t, t.road_ids[r]); }));
    }
    t.bridge->call("set_socks5_proxy", {{"addr", "127.0.0.1:" + std::to_string(proxy_road.port())}});
    // The stored proxy mode: the proxied source's calls go through the proxy.
    sqlite3* h = nullptr;
    sqlite3_open((t.dir / "data" / "data.db").c_str(), &h);
    sqlite3_busy_timeout(h, 5000);
    const std::string sql = "UPDATE datasources SET use_proxy = 1 WHERE id = '" + t.proxied_id + "'";
    const bool stored = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!stored) std::fprintf(stderr, "%s\n", sqlite3_errmsg(h));
    sqlite3_close(h);
    if (!stored) return 1;
    query(t, t.proxied_id);  // warm-up
    t.tunnelled = counted(proxy_road, [&] { query(t, t.proxied_id); });
  }
  for (Road& road : roads) {
    if (!mariadb_batch(road.relay->port())) {
      std::fprintf(stderr, "mariadb --batch failed\n");
      return 1;
    }
    road.theirs = counted(*road.relay, [&] { mariadb_batch(road.relay->port()); });
  }

  std::vector<double> socks_ms;
  for (int i = 0; i < runs; ++i) {
    const auto order = vn::testing::turns(timed.size(), i);
    for (std::size_t r = 0; r < roads.size(); ++r) {
      for (std::size_t k : order) timed[k].ms[r].push_back(time_ms([&] { query(timed[k], timed[k].road_ids[r]); }));
      roads[r].theirs_ms.push_back(time_ms([&] { mariadb_batch(roads[r].relay->port()); }));
    }
    for (std::size_t k : order) timed[k].proxied_ms.push_back(time_ms([&] { query(timed[k], timed[k].proxied_id); }));
    socks_ms.push_back(time_ms([&] { socks5_connect(proxy_road.port()); }));
  }
  const double s = median(socks_ms);
  std::printf("50 rows, median of %d calls each\n", runs);
  std::printf("%-58s %9s %7s %6s  %s\n", "", "ms", "turns", "conns", "commands of one call");
  auto row = [](const std::string& label, double ms, const WireRelay::Tally& tally, const std::string& what) {
    std::printf("%-58s %9.1f %7zu %6zu  %s\n", label.c_str(), ms, tally.turns, tally.connections, what.c_str());
  };
  for (std::size_t r = 0; r < roads.size(); ++r) {
    const std::string ow = std::to_string(roads[r].one_way.count()) + " ms each way";
    for (const Timed& t : timed)
      row("execute_mysql_query (" + t.program.label + "), " + ow, median(t.ms[r]), t.tallies[r],
          commands(t.tallies[r]));
    row("mariadb --batch, " + ow, median(roads[r].theirs_ms), roads[r].theirs, commands(roads[r].theirs));
  }
  for (const Timed& t : timed)
    row("execute_mysql_query (" + t.program.label + "), SOCKS5, " + std::to_string(proxy_one_way.count()) +
            " ms each way",
        median(t.proxied_ms), t.tunnelled, "(the proxy's road: SOCKS5 and MySQL)");
  std::printf("%-58s %9.1f\n", "one SOCKS5 connect", s);
  for (const Timed& t : timed) {
    for (std::size_t r = 0; r < roads.size(); ++r) {
      std::printf("%s: direct / mariadb, %2lld ms each way:  %.2fx (goal %.2fx)\n", t.program.label.c_str(),
                  static_cast<long long>(roads[r].one_way.count()), median(t.ms[r]) / median(roads[r].theirs_ms),
                  roads[r].goal);
    }
    std::printf("%s: SOCKS5 / (direct + connect):      %.2fx (goal 1.5x)\n", t.program.label.c_str(),
                median(t.proxied_ms) / (median(t.ms[0]) + s));
  }
  for (Timed& t : timed) {
    t.bridge->finish();
    t.bridge.reset();
    std::filesystem::remove_all(t.dir);
  }
  return 0;
}
