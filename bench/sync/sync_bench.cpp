// The metadata batch writer: batches of 500 rows into a cache that already holds 1,000,000
// rows, under the writer permit, with the local database's own connection settings.

#include <benchmark/benchmark.h>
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

vn::database::Pool million_row_pool() {
  const fs::path file = temp_dir() / "cache.db";
  {
    auto c = std::move(*vn::database::Connection::open(file));
    (void)c.execute_batch(
        "PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;");
    (void)vn::database::run_schema_steps(c);
    (void)c.execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('ds', 'n', 'mysql', 'h', 1)");
    (void)c.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
        "SELECT 'm' || i, 'ds', 'table_' || i, 'table', 'db.table_' || i, 'old' FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  return std::move(*vn::database::open_local_pool(file, vn::database::DatabaseOptions{}));
}

void WriteMetadataBatchOf500(benchmark::State& state) {
  vn::runtime::Runtime rt(2, 4);
  vn::connect::SyncRun run;
  run.datasource_id = "ds";
  run.batch_id = "new";
  run.pool = million_row_pool();
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vn::sync::MetadataObject> batch;
    const std::string parent = vn::sync::new_object_id();
    batch.push_back({parent, "db", "database", "db", std::nullopt});
    for (int i = 1; i < 500; ++i) {
      batch.push_back(
          {vn::sync::new_object_id(), "t" + std::to_string(i), "table", "db.t" + std::to_string(i), parent});
    }
    state.ResumeTiming();
    auto written = vn::runtime::block_on(rt, vn::sync::write_metadata_batch(run, batch));
    if (!written) state.SkipWithError(written.error().c_str());
    rows += 500;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(WriteMetadataBatchOf500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
