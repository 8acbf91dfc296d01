// The MySQL kind's metadata sync of a MariaDB server with 100 databases of 10 and then of 100
// tables (names only), against the same catalogue statements alone on the same client, run
// alternately in one process; and the peak memory of one sync at 1,000 and at 10,000 tables.
// A sync is what the synchronizer does on success up to its report: the walk, then the deletion
// of the previous batch's rows; the reclaiming of the pages they held comes after the report and
// is timed on its own.
// Then the same sync as the command over `varnitude serve --stdio`, beside the catalogue alone; with
// VN_BASELINE_EXE set, the program it names runs it in turn with this build (bench_programs.h).
// Run through tests/servers/with-servers.sh (it needs the harness's MariaDB).

#include <mysql.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_programs.h"
#include "connect/client_limits.h"
#include "database/database.h"
#include "database/schema.h"
#include "factory/connector_factory.h"
#include "kinds/mysql/client.h"
#include "progress/progress.h"
#include "registry/chunk_delete.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace {

using vn::testing::need;

namespace fs = std::filesystem;
constexpr int kDatabases = 100;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = field;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Gives every database `tables` tables (more are never dropped).
void grow(MYSQL* m, int tables) {
  for (int d = 0; d < kDatabases; ++d) {
    std::string sql = "CREATE DATABASE IF NOT EXISTS vn_bench_sync_" + std::to_string(d) + ";";
    for (int t = 0; t < tables; ++t) {
      sql += "CREATE TABLE IF NOT EXISTS vn_bench_sync_" + std::to_string(d) + ".t" + std::to_string(t) +
             " (x INT) ENGINE=MyISAM;";
    }
    if (mysql_query(m, sql.c_str()) != 0) {
      std::cerr << mysql_error(m) << "\n";
      std::exit(1);
    }
    do {
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    } while (mysql_next_result(m) == 0);
  }
}

struct Bench {
  vn::runtime::Runtime rt{2, 4};
  vn::connect::ConnectionConfig config;
  std::optional<vn::database::Pool> cache;
  int batches = 0;
  std::vector<double> walk_seconds;     // sync_metadata alone, without the connector's creation
  std::vector<double> delete_seconds;   // the previous batch's deletion
  std::vector<double> reclaim_seconds;  // the reclaiming of free pages, after the run's report

  Bench(const fs::path& dir) {
    config.host = need("VN_TEST_MYSQL_HOST");
    config.port = static_cast<std::uint16_t>(std::stoi(need("VN_TEST_MYSQL_PORT")));
    config.username = need("VN_TEST_MYSQL_USER");
    config.password = need("VN_TEST_MYSQL_PASSWORD");
    cache = std::move(*vn::database::open_local_pool(dir / "cache.db", vn::database::DatabaseOptions{}));
    (void)vn::database::run_schema_steps(*cache);
    (void)cache->execute(
        "INSERT OR IGNORE INTO datasources (id, name, type, host, port) VALUES ('s', 's', "
        "'mysql', 'h', 1)");
  }

  // One sync through the kind's connector, up to its report; the objects it stored. The reclaim
  // that follows the report is left to reclaim().
  std::uint32_t sync() {
    auto connector = vn::runtime::block_on(rt, vn::factory::create_connector("mysql", config));
    if (!connector) {
      std::cerr << connector.error() << "\n";
      std::exit(1);
    }
    vn::runtime::block_on(rt, vn::sync::start_sync_progress("s", "s", "mysql"));
    vn::connect::SyncRun run;
    run.datasource_id = "s";
    run.datasource_name = "s";
    run.datasource_type = "mysql";
    run.batch_id = "b" + std::to_string(++batches);
    run.pool = *cache;
    run.cancel_signal = *vn::runtime::block_on(rt, vn::sync::get_cancel_signal("s"));
    const auto walk_start = std::chrono::steady_clock::now();
    auto summary = vn::runtime::block_on(rt, (*connector)->sync_metadata(run));
    walk_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - walk_start).count());
    if (!summary) {
      std::cerr << summary.error() << "\n";
      std::exit(1);
    }
    const auto delete_start = std::chrono::steady_clock::now();
    auto deleted = vn::runtime::block_on(
        rt, vn::registry::chunk_delete(*cache, "metadata_objects",
                                       "datasource_id = ? AND (sync_batch_id IS NULL OR sync_batch_id != ?)",
                                       {run.datasource_id, run.batch_id}));
    if (!deleted) {
      std::cerr << deleted.error() << "\n";
      std::exit(1);
    }
    delete_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - delete_start).count());
    return summary->object_count;
  }

  void reclaim() {
    const auto start = std::chrono::steady_clock::now();
    vn::runtime::block_on(rt, vn::database::reclaim_free_pages(*cache));
    reclaim_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  // The rows of an earlier run of the benchmark in the same file.
  void clean() { (void)cache->execute("DELETE FROM metadata_objects"); }

  // The same statements on the kind's own client: the database list, then each one's tables.
  std::size_t catalogue() {
    vn::kinds::mysql::ConnectSettings settings;
    settings.host = config.host;
    settings.port = config.port;
    settings.username = *config.username;
    settings.password = *config.password;
    const auto& limit =
        vn::connect::client_limit(vn::records::DataSourceKind::mysql, settings.host, settings.port);
    auto pool = std::make_shared<vn::kinds::mysql::Pool>(settings, limit);
    vn::kinds::mysql::ClientFailure f;
    if (!pool->open(f)) std::exit(1);
    auto lease = pool->acquire();
    auto dbs = vn::kinds::mysql::fetch_text(**lease, "SHOW DATABASES");
    std::size_t names = 0;
    for (const auto& row : dbs->rows) {
      const std::string db = row[0].value_or("");
      std::string quoted = "`";
      for (char c : db) quoted += c == '`' ? std::string("``") : std::string(1, c);
      auto tables = vn::kinds::mysql::fetch_text(**lease, "SHOW TABLES FROM " + quoted + "`");
      names += 1 + (tables ? tables->rows.size() : 0);
    }
    return names;
  }
};

double seconds(const std::function<void()>& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak resident memory of a child that makes the connector and runs one sync, minus that of
// a child that stops before the sync.
long sync_peak_kib(const fs::path& dir, bool with_sync) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    Bench b(dir);
    if (with_sync) {
      (void)b.sync();
      b.reclaim();
    }
    const long peak = status_kib("VmHWM:");
    (void)::write(out[1], &peak, sizeof peak);
    ::_exit(0);
  }
  long peak = -1;
  (void)::read(out[0], &peak, sizeof peak);
  ::close(out[0]);
  ::close(out[1]);
  ::waitpid(child, nullptr, 0);
  return peak;
}

// A source of the whole MariaDB server in a `varnitude serve --stdio` of each program: a sync
// there is the command a user starts, timed from the call to the progress event that ends its run.
struct BridgeSide {
  std::unique_ptr<vn::testing::BridgeClient> bridge;
  std::string id;
  std::string last_start;  // start time of the run that ended last
};

// Nothing when the program has no create_data_source (an older build).
std::optional<BridgeSide> bridge_side(const vn::testing::Program& program) {
  BridgeSide side;
  side.bridge = std::make_unique<vn::testing::BridgeClient>(
      program.exe, std::map<std::string, std::string>{{"VARNITUDE_LOG", "off"}});
  const nlohmann::json config = {{"name", "bench"},
                                 {"type", "mysql"},
                                 {"host", need("VN_TEST_MYSQL_HOST")},
                                 {"port", std::stoi(need("VN_TEST_MYSQL_PORT"))},
                                 {"username", need("VN_TEST_MYSQL_USER")},
                                 {"password", need("VN_TEST_MYSQL_PASSWORD")}};
  auto made = vn::testing::setup_call(*side.bridge, program, "create_data_source", {{"config", config}});
  if (!made) return std::nullopt;
  side.id = (*made)["ok"]["id"];
  vn::testing::wait_for_first_sync(*side.bridge, side.id);
  return side;
}

// One sync_metadata through the bridge up to the event that ends its run, then the wait for the
// run's entry to settle (not timed). Milliseconds, or -1 when the program lacks the command.
double bridge_sync_ms(BridgeSide& side) {
  auto& b = *side.bridge;
  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json started = b.call("sync_metadata", {{"id", side.id}}, std::chrono::minutes(5));
  if (vn::testing::lacks_command(started)) return -1;
  if (started.value("ok", nlohmann::json()).value("message", "") != "同步已开始") {
    std::cerr << "sync not started: " << started.dump() << "\n";
    std::exit(1);
  }
  auto ends = [&](const std::string& line) {
    if (!line.starts_with(R"({"event":"sync-progress")")) return false;
    const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    const nlohmann::json& p = v["payload"];
    if (!p.is_object() || p.value("datasource_id", "") != side.id) return false;
    const std::string status = p.value("status", "");
    if (status != "completed" && status != "failed" && status != "cancelled") return false;
    if (p.value("start_time", "") == side.last_start) return false;
    if (status != "completed") {
      std::cerr << "sync " << status << ": " << line << "\n";
      std::exit(1);
    }
    side.last_start = p.value("start_time", "");
    return true;
  };
  bool ended = false;
  for (const auto& line : b.others) ended = ended || ends(line);
  b.others.clear();
  while (!ended) {
    auto line = b.read_line(std::chrono::minutes(5));
    if (!line) {
      std::cerr << "no end of the sync\n";
      std::exit(1);
    }
    ended = ends(*line);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  vn::testing::wait_for_first_sync(b, side.id);
  return ms;
}

}  // namespace

int main() {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, need("VN_TEST_MYSQL_HOST").c_str(), need("VN_TEST_MYSQL_USER").c_str(),
                          need("VN_TEST_MYSQL_PASSWORD").c_str(), nullptr,
                          static_cast<unsigned>(std::stoi(need("VN_TEST_MYSQL_PORT"))), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    std::cerr << mysql_error(m) << "\n";
    return 1;
  }
  char tmpl[] = "/tmp/vn-catalogue-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  std::vector<vn::testing::Program> programs;
  std::vector<BridgeSide> sides;
  for (const auto& p : vn::testing::programs_to_time(VARNITUDE_EXE)) {
    if (auto side = bridge_side(p)) {
      programs.push_back(p);
      sides.push_back(std::move(*side));
    }
  }
  for (int tables : {10, 100}) {
    grow(m, tables);
    long base = sync_peak_kib(dir, false);
    long peak = sync_peak_kib(dir, true);
    Bench b(dir);
    std::vector<double> synced, listed;
    std::uint32_t objects = 0;
    std::size_t names = 0;
    b.clean();
    // The first round only fills the cache, so every timed sync deletes a batch of its own size.
    (void)b.sync();
    b.reclaim();
    b.walk_seconds.clear();
    b.delete_seconds.clear();
    b.reclaim_seconds.clear();
    for (int round = 0; round < 5; ++round) {
      listed.push_back(seconds([&] { names = b.catalogue(); }));
      synced.push_back(seconds([&] { objects = b.sync(); }));
      b.reclaim();
    }
    b.clean();
    const double s = median(synced), c = median(listed), w = median(b.walk_seconds),
                 d = median(b.delete_seconds), v = median(b.reclaim_seconds);
    std::printf(
        "%d tables: sync to its report %.1f ms (%u objects; sync_metadata alone %.1f ms, previous batch's "
        "deletion %.1f ms), catalogue alone %.1f ms (%zu names): %.2fx; then reclaiming %.1f ms; peak "
        "memory of one sync %+ld KiB over the connector alone\n",
        kDatabases * tables, s * 1000, objects, w * 1000, d * 1000, c * 1000, names, s / c, v * 1000,
        peak - base);

    // The same sync as the command a user starts, through each program in turn; the first round
    // fills each cache.
    vn::testing::Beside commands(programs);
    for (int round = 0; round < 6; ++round) {
      for (std::size_t k : vn::testing::turns(sides.size(), round)) {
        if (commands.left_out(k)) continue;
        const double ms = bridge_sync_ms(sides[k]);
        if (ms < 0) {
          commands.leave_out(k, "it has no sync_metadata");
        } else if (round > 0) {
          commands.add(k, ms);
        }
      }
    }
    std::printf(
        "%d tables: sync_metadata over serve --stdio, call to the event that ends its run: %s; catalogue "
        "alone %.1f ms\n",
        kDatabases * tables, commands.text().c_str(), c * 1000);
  }
  for (auto& side : sides) side.bridge->finish();
  std::string drop;
  for (int d = 0; d < kDatabases; ++d)
    drop += "DROP DATABASE IF EXISTS vn_bench_sync_" + std::to_string(d) + ";";
  if (mysql_query(m, drop.c_str()) == 0) {
    do {
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    } while (mysql_next_result(m) == 0);
  }
  mysql_close(m);
  fs::remove_all(dir);
  return 0;
}
