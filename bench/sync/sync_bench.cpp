// The metadata batch writer: batches of 500 rows (a database and its tables) into a cache that
// already holds 1,000,000 rows with random UUID ids, under the writer permit, with the local
// database's own connection settings. Beside it, the same rows through one prepared statement
// on one connection with no writer around it, the floor the writer is measured against.
//
// Counters: rows_per_s on the wall clock, and rows_per_cpu_s over the process's CPU time (the
// figure that stays put on a machine shared with other work).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "database/database.h"
#include "database/schema.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "sync/run_services.h"

namespace {
namespace fs = std::filesystem;

const fs::path& temp_dir() {
  static const fs::path* dir = [] {
    char tmpl[] = "/tmp/vn-sync-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    auto* p = new fs::path(tmpl);
    std::atexit([] { fs::remove_all(temp_dir()); });
    return p;
  }();
  return *dir;
}

// A UUID-shaped random text, as the syncs make them.
constexpr const char* kRandomUuid =
    "lower(substr(h, 1, 8) || '-' || substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-a' || "
    "substr(h, 18, 3) || '-' || substr(h, 21, 12))";

// The million-row file, built once; each benchmark run starts from a copy of it.
const fs::path& million_row_file() {
  static const fs::path* file = [] {
    auto* f = new fs::path(temp_dir() / "million.db");
    auto c = std::move(*vn::database::Connection::open(*f));
    (void)c.execute_batch(
        "PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; "
        "PRAGMA cache_size = -1000000;");
    (void)vn::database::run_schema_steps(c);
    (void)c.execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('ds', 'n', 'mysql', 'h', 1)");
    (void)c.execute_batch(fmt::format(
        "WITH RECURSIVE n(i, h) AS (SELECT 1, hex(randomblob(16)) UNION ALL SELECT i + 1, "
        "hex(randomblob(16)) FROM n WHERE i < 1000000) "
        "INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
        "SELECT {}, 'ds', 'table_' || i, 'table', 'db.table_' || i, 'old' FROM n ORDER BY 1;"
        "PRAGMA wal_checkpoint(TRUNCATE);",
        kRandomUuid));
    return f;
  }();
  return *file;
}

fs::path fresh_copy() {
  const fs::path to = temp_dir() / "run.db";
  for (const char* s : {"", "-wal", "-shm"}) {
    fs::path f = million_row_file(), t = to;
    f += s;
    t += s;
    fs::remove(t);
    if (fs::exists(f)) fs::copy_file(f, t);
  }
  return to;
}

std::vector<vn::sync::MetadataObject> one_batch() {
  std::vector<vn::sync::MetadataObject> batch;
  const std::string parent = vn::sync::new_object_id();
  batch.push_back({parent, "db", "database", "db", std::nullopt});
  for (int i = 1; i < 500; ++i) {
    batch.push_back(
        {vn::sync::new_object_id(), "t" + std::to_string(i), "table", "db.t" + std::to_string(i), parent});
  }
  return batch;
}

// Reads the table and its indexes once, as a cache in use has them in memory.
void warm(vn::database::Pool& pool) {
  (void)pool.fetch_one_int(
      "SELECT (SELECT COUNT(*) FROM metadata_objects WHERE id > '') + (SELECT COUNT(*) FROM metadata_objects "
      "WHERE parent_id > '') + (SELECT COUNT(*) FROM metadata_objects WHERE type > '') + (SELECT COUNT(*) FROM "
      "metadata_objects WHERE datasource_id > '') + (SELECT SUM(length(path)) FROM metadata_objects)");
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void counters(benchmark::State& state, std::int64_t rows, double cpu) {
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["rows_per_cpu_s"] = static_cast<double>(rows) / cpu;
}

void WriteMetadataBatchOf500(benchmark::State& state) {
  vn::runtime::Runtime rt(2, 4);
  vn::connect::SyncRun run;
  run.datasource_id = "ds";
  run.batch_id = "new";
  run.pool = std::move(*vn::database::open_local_pool(fresh_copy(), vn::database::DatabaseOptions{}));
  warm(*run.pool);
  std::int64_t rows = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vn::sync::MetadataObject> batch = one_batch();
    const double before = cpu_seconds();
    state.ResumeTiming();
    auto written = vn::runtime::block_on(rt, vn::sync::write_metadata_batch(run, batch));
    state.PauseTiming();
    cpu += cpu_seconds() - before;
    state.ResumeTiming();
    if (!written) state.SkipWithError(written.error().c_str());
    rows += 500;
  }
  counters(state, rows, cpu);
}
BENCHMARK(WriteMetadataBatchOf500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void PlainInsertOf500(benchmark::State& state) {
  auto pool = std::move(*vn::database::open_local_pool(fresh_copy(), vn::database::DatabaseOptions{}));
  warm(pool);
  auto conn = std::move(*pool.acquire_blocking());
  std::int64_t rows = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vn::sync::MetadataObject> batch = one_batch();
    const double before = cpu_seconds();
    state.ResumeTiming();
    auto tx = conn->transaction();
    auto stmt = conn->prepare(
        "INSERT INTO metadata_objects (id, datasource_id, name, type, path, parent_id, sync_batch_id, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& o : batch) {
      const vn::database::Param values[] = {o.id, "ds", o.name, o.type, o.path, o.parent_id, "new", "t", "t"};
      (void)stmt->bind_all(values);
      (void)stmt->run();
      (void)stmt->reset();
    }
    (void)tx->commit();
    state.PauseTiming();
    cpu += cpu_seconds() - before;
    state.ResumeTiming();
    rows += 500;
  }
  counters(state, rows, cpu);
}
BENCHMARK(PlainInsertOf500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
