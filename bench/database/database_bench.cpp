// Open-and-migrate of the local database (new file, and files with 1,000,000 cached
// metadata objects in the final and in an old layout), and pool acquire/release under
// 32 threads.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "database/database.h"
#include "database/schema.h"

namespace {
namespace fs = std::filesystem;
using vn::database::Connection;
using vn::database::DatabaseOptions;
using vn::database::Pool;

// Lives until the process ends, so the clean-up at exit can still name it.
const fs::path& temp_dir() {
  // The lambda runs once, on the first call, so later calls from any benchmark get the same
  // folder; a failed mkdtemp ends the process before there is a path to hand out.
  static const fs::path* dir = [] {
    char tmpl[] = "/tmp/vn-db-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    auto* p = new fs::path(tmpl);
    // The handler is registered only after the folder exists. When it calls temp_dir() at exit,
    // the static is already set, so it gets the same path and makes no second folder.
    std::atexit([] { fs::remove_all(temp_dir()); });
    return p;
  }();
  return *dir;
}

// Copies a database with its WAL side files. A `from` that does not exist makes this a plain
// delete of `to`, which open_and_migrate relies on for the new-file case.
void copy_db(const fs::path& from, const fs::path& to) {
  for (const char* s : {"", "-wal", "-shm"}) {
    fs::path f = from, t = to;
    f += s;
    t += s;
    // Removed even when the source has no such file: a WAL left by the previous run must not end
    // up beside a fresh main file. copy_file would also fail on an existing target.
    fs::remove(t);
    if (fs::exists(f)) fs::copy_file(f, t);
  }
}

// A file with a million metadata rows, after `steps` schema steps.
fs::path million_row_file(int steps) {
  // The step count is part of the name, so files of different layouts stand side by side and a
  // second request for one layout skips the slow fill.
  fs::path file = temp_dir() / fmt::format("million-{}.db", steps);
  if (fs::exists(file)) return file;
  Connection c = std::move(*Connection::open(file));
  (void)c.execute_batch(
      "PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;");
  (void)vn::database::run_schema_steps(c, steps);
  (void)c.execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('ds', 'n', 'mysql', 'h', 1)");
  (void)c.execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
      "INSERT INTO metadata_objects (id, datasource_id, name, type, path) "
      "SELECT 'm' || i, 'ds', 'table_' || i, 'table', 'db.table_' || i FROM n;"
      "PRAGMA wal_checkpoint(TRUNCATE);");
  return file;
}

void open_and_migrate(benchmark::State& state, const fs::path& source) {
  fs::path file = temp_dir() / "run.db";
  for (auto _ : state) {
    state.PauseTiming();
    if (source.empty()) {
      // Nothing here creates none.db, so this only clears run.db and its side files.
      copy_db(temp_dir() / "none.db", file);
    } else {
      copy_db(source, file);
    }
    // The pool is destroyed at the end of the loop body, before the next PauseTiming, so its
    // teardown is timed too, and the file is released before copy_db replaces it.
    state.ResumeTiming();
    vn::Result<Pool> pool = vn::database::open_local_pool(file, DatabaseOptions{});
    if (!pool || !vn::database::run_schema_steps(*pool)) state.SkipWithError("open or migrate failed");
  }
}

void BM_OpenAndMigrateNewFile(benchmark::State& state) {
  open_and_migrate(state, {});
}
void BM_OpenAndMigrateMillionRowsFinalLayout(benchmark::State& state) {
  open_and_migrate(state, million_row_file(vn::database::kSchemaStepCount));
}
void BM_OpenAndMigrateMillionRowsNeedingRebuild(benchmark::State& state) {
  open_and_migrate(state, million_row_file(12));
}

BENCHMARK(BM_OpenAndMigrateNewFile)->Unit(benchmark::kMillisecond);
// The fixed count also bounds the file copies, which are left out of the timing but still take
// wall time.
BENCHMARK(BM_OpenAndMigrateMillionRowsFinalLayout)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenAndMigrateMillionRowsNeedingRebuild)->Unit(benchmark::kMillisecond)->Iterations(2);

std::unique_ptr<Pool>& shared_pool() {
  static auto* pool = new std::unique_ptr<Pool>();
  return *pool;
}

// Only thread 0 builds the pool; the others must not touch shared_pool() before their loop starts.
void BM_PoolAcquireRelease(benchmark::State& state) {
  if (state.thread_index() == 0) {
    fs::path file = temp_dir() / "pool.db";
    fs::remove(file);
    shared_pool() =
        std::make_unique<Pool>(std::move(*vn::database::open_local_pool(file, DatabaseOptions{})));
  }
  // Google Benchmark starts every thread's loop together after the setup above.
  for (auto _ : state) {
    // The result goes out of scope at the end of each pass, so one iteration is an acquire and a
    // release.
    auto conn = shared_pool()->acquire_blocking();
    if (!conn) state.SkipWithError("acquire failed");
    benchmark::DoNotOptimize(conn);
  }
  if (state.thread_index() == 0) {
    state.counters["connections_opened"] = static_cast<double>(shared_pool()->stats().opened_total);
  }
}
BENCHMARK(BM_PoolAcquireRelease)->Threads(32)->UseRealTime();

}  // namespace
