// One PostgreSQL query of 50 rows over a network with a 20 ms and with a 50 ms round trip (a relay
// of our own on loopback that holds every chunk 10 ms, respectively 25 ms, each way), each call a
// fresh `execute_postgresql_query` over `varnitude serve --stdio`, against `psql -X -A -t -c`
// through the same relay. Prints the medians, the ratios against their goals (1.1x of psql at
// 10 ms each way, 1.2x at 25 ms) and, for one call of each, the round trips the client waited
// for, its connections and the messages it sent.
// With VN_BASELINE_EXE set, the program it names makes the same calls in turn with this build
// (bench_programs.h).
// Run: tests/servers/with-servers.sh build/default/bench/proxy/pg_trips_bench [runs]

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "wire_relay.h"

namespace {

using nlohmann::json;
using vn::testing::median;
using vn::testing::need;
using vn::testing::time_ms;
using vn::testing::WireRelay;

constexpr const char* kQuery = "SELECT * FROM vn_pg_trips_bench ORDER BY id LIMIT 50";

bool seed() {
  PGconn* c = vn::testing::connect_harness_postgres();
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "%s\n", PQerrorMessage(c));
    PQfinish(c);
    return false;
  }
  bool ok = true;
  for (const char* sql :
       {"DROP TABLE IF EXISTS vn_pg_trips_bench",
        "CREATE TABLE vn_pg_trips_bench (id int PRIMARY KEY, name varchar(40), score numeric(10,2), ratio "
        "float8, born date, seen timestamptz(3), flag boolean, note text, doc jsonb)",
        "INSERT INTO vn_pg_trips_bench SELECT g, 'name-' || g, g / 7.0, g * 1.5, date '2024-01-15' + g, "
        "timestamptz '2024-01-15 10:30:00.250+00' + g * interval '1 second', g % 2 = 0, repeat('n', g), "
        "jsonb_build_object('g', g) FROM generate_series(1, 50) g"}) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, PQresultErrorMessage(r));
      ok = false;
    }
    PQclear(r);
    if (!ok) break;
  }
  PQfinish(c);
  return ok;
}

// `psql -X -A -t -c` through the relay, its output dropped: whether it exited 0.
bool run_psql(std::uint16_t port) {
  const std::string bin = std::getenv("VN_PG_BIN") ? std::getenv("VN_PG_BIN") : "/usr/lib/postgresql/15/bin";
  const std::string psql = bin + "/psql";
  const std::string p = std::to_string(port), user = need("VN_TEST_PG_USER"), db = need("VN_TEST_PG_DATABASE");
  const std::string password = need("VN_TEST_PG_PASSWORD");
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("PGPASSWORD", password.c_str(), 1);
    ::execl(psql.c_str(), "psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", p.c_str(), "-U", user.c_str(), "-d",
            db.c_str(), "-c", kQuery, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string messages(const WireRelay::Tally& t) {
  std::string out;
  for (auto c : t.commands) out += (out.empty() ? "" : " ") + WireRelay::pg_message_name(c);
  return out;
}

// One program over its own bridge, with a data source per relay.
struct Caller {
  std::string label;
  std::filesystem::path dir;
  std::unique_ptr<vn::testing::BridgeClient> bridge;
  std::vector<std::string> ids;  // per relay

  Caller(std::string l, const std::filesystem::path& exe) : label(std::move(l)) {
    char dir_template[] = "/tmp/vn-pg-trips-bench-XXXXXX";
    dir = ::mkdtemp(dir_template);
    bridge = std::make_unique<vn::testing::BridgeClient>(
        exe, std::map<std::string, std::string>{{"VARNITUDE_DATA_DIR", (dir / "data").string()},
                                                {"XDG_DATA_HOME", (dir / "xdg").string()}});
  }
  ~Caller() {
    bridge->finish();
    bridge.reset();
    std::filesystem::remove_all(dir);
  }
  void add_source(std::uint16_t port) {
    const json config = vn::testing::harness_postgres_source("pg-trips-" + std::to_string(port), "127.0.0.1", port);
    ids.push_back(bridge->call("create_data_source", {{"config", config}})["ok"]["id"].get<std::string>());
    vn::testing::wait_for_first_sync(*bridge, ids.back());
  }
  void query(std::size_t road) {
    json reply = bridge->call("execute_postgresql_query", {{"datasourceId", ids[road]}, {"query", kQuery}});
    const json& rows = reply["ok"]["results"]["rows"];
    if (!rows.is_array() || rows.size() != 50) {
      std::fprintf(stderr, "%s: unexpected answer: %.300s\n", label.c_str(), reply.dump().c_str());
      std::exit(1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (!seed()) return 1;
  const auto server_port = static_cast<std::uint16_t>(std::stoi(need("VN_TEST_PG_PORT")));
  struct Road {
    std::chrono::milliseconds one_way;
    double goal;
    std::unique_ptr<WireRelay> relay;
  };
  std::vector<Road> roads;
  for (auto [ms, goal] : {std::pair{10, 1.1}, std::pair{25, 1.2}}) {
    roads.push_back({std::chrono::milliseconds(ms), goal,
                     std::make_unique<WireRelay>("127.0.0.1", server_port, std::chrono::milliseconds(ms),
                                                 WireRelay::Framing::postgresql)});
    if (roads.back().relay->port() == 0) {
      std::fprintf(stderr, "no relay\n");
      return 1;
    }
  }
  std::vector<std::unique_ptr<Caller>> programs;
  for (const auto& p : vn::testing::programs_to_time(VARNITUDE_EXE))
    programs.push_back(std::make_unique<Caller>("execute_postgresql_query, " + p.label, p.exe));
  for (auto& p : programs) {
    for (auto& r : roads) p->add_source(r.relay->port());
  }
  // One call of each, counted.
  auto counted = [](WireRelay& relay, auto call) {
    relay.wait_idle(std::chrono::seconds(30));  // the sync that follows a new source has ended
    relay.reset();
    call();
    relay.wait_idle(std::chrono::seconds(30));
    return relay.tally();
  };
  for (std::size_t r = 0; r < roads.size(); ++r) {
    WireRelay& relay = *roads[r].relay;
    std::vector<WireRelay::Tally> tallies;
    for (auto& p : programs) {
      p->query(r);  // warm-up
      tallies.push_back(counted(relay, [&] { p->query(r); }));
    }
    if (!run_psql(relay.port())) {
      std::fprintf(stderr, "psql failed\n");
      return 1;
    }
    const auto theirs = counted(relay, [&] { run_psql(relay.port()); });

    std::vector<std::vector<double>> ours_ms(programs.size());
    std::vector<double> theirs_ms;
    for (int i = 0; i < runs; ++i) {
      for (std::size_t p = 0; p < programs.size(); ++p) ours_ms[p].push_back(time_ms([&] { programs[p]->query(r); }));
      theirs_ms.push_back(time_ms([&] { run_psql(relay.port()); }));
    }
    const double t = median(theirs_ms);
    std::printf("50 rows, %lld ms each way (a %lld ms round trip), median of %d calls each\n",
                static_cast<long long>(roads[r].one_way.count()), static_cast<long long>(2 * roads[r].one_way.count()),
                runs);
    std::printf("%-38s %9s %7s %6s %7s  %s\n", "", "ms", "turns", "conns", "/psql", "messages of one call");
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const double o = median(ours_ms[p]);
      std::printf("%-38s %9.1f %7zu %6zu %6.2fx  %s\n", programs[p]->label.c_str(), o, tallies[p].turns,
                  tallies[p].connections, o / t, messages(tallies[p]).c_str());
    }
    std::printf("%-38s %9.1f %7zu %6zu %7s  %s\n", "psql -X -A -t -c", t, theirs.turns, theirs.connections, "",
                messages(theirs).c_str());
    std::printf("goal: within %.1fx of psql\n\n", roads[r].goal);
  }
  programs.clear();
  return 0;
}
