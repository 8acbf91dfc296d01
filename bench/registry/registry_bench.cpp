// Import of 10,000 entries (JSON, CSV and team bundle) and export of 10,000 sources on a real local
// database; the team bundle's key derivation at the count new bundles are written with.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "database/database.h"
#include "platform/paths.h"
#include "registry/bundle.h"
#include "registry/export.h"
#include "registry/list_files.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace vn;  // NOLINT: a benchmark source, not a header

// Sizes the lists and is also the exact imported_count that an import must report, so changing it
// keeps the check and the per-item rates in step.
constexpr int kEntries = 10'000;

// One temporary folder, database and secret key per benchmark run. ctx holds a raw pointer to
// state, so a Setup has to stay where it was built and outlive each call that is given its ctx.
struct Setup {
  runtime::Runtime rt{2, 4};
  fs::path dir;
  // Optional because the paths can only be built once the constructor has made dir.
  std::optional<platform::Paths> paths;
  database::DatabaseState state;
  registry::Context ctx;

  Setup() {
    char tmpl[] = "/tmp/vn-registry-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and is copied
    // into dir only afterwards.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "user");
    paths.emplace(platform::Paths::for_folders(dir / "data", dir / "user"));
    database::DatabaseOptions options;
    // The CPU figures count every thread of the process, so background work would be charged to
    // the imports.
    options.start_maintenance = false;
    if (!runtime::block_on(rt, database::init_database(state, *paths, options))) std::abort();
    ctx.database = &state;
    ctx.secrets = std::make_shared<registry::SecretKeys>(dir / "user" / "secret.key");
  }
  ~Setup() { fs::remove_all(dir); }

  // Empties the table so that each timed import starts without the rows of the one before.
  void clear() {
    auto pool = runtime::block_on(rt, database::get_db_pool(state));
    (void)pool->execute("DELETE FROM datasources");
  }
};

// The processor time of the whole process (every thread), in seconds: on a loaded machine the
// wall time mostly measures the wait for a processor, this the work.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // For example, 2 s and 500,000,000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reports the processor time of the timed imports beside the wall time.
void report_cpu(benchmark::State& state, double cpu_seconds) {
  // cpu_seconds is the sum over all iterations: 1.5 s over 3 imports gives 500 ms per import and
  // 20,000 entries per CPU second.
  state.counters["cpu_ms"] = benchmark::Counter(cpu_seconds * 1e3 / static_cast<double>(state.iterations()));
  state.counters["entries_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEntries / cpu_seconds);
}

// Names differ for every entry, while hosts repeat after 250, so 40 entries share each address.
std::vector<records::ExportDataSource> entries() {
  std::vector<records::ExportDataSource> out;
  for (int i = 0; i < kEntries; ++i) {
    out.push_back({"source " + std::to_string(i),
                   "mysql",
                   "10.0.0." + std::to_string(i % 250),
                   3306,
                   "root",
                   "pw" + std::to_string(i),
                   "db",
                   {}});
  }
  return out;
}

void import_file(benchmark::State& state, const std::string& name, const std::string& content) {
  Setup s;
  const fs::path file = s.dir / name;
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the first import reads it.
  std::ofstream(file) << content;
  double cpu = 0;
  for (auto _ : state) {
    // Pausing only stops the library's clock. The CPU sum is kept by hand, so its first reading
    // has to come after clear().
    state.PauseTiming();
    s.clear();
    state.ResumeTiming();
    const double before = process_cpu_seconds();
    auto result = runtime::block_on(s.rt, registry::import_data_source_list(s.ctx, file.string(), {}));
    cpu += process_cpu_seconds() - before;
    // A partial import does less work and would look fast, so any count but the full one is an
    // error.
    if (!result || result->imported_count != kEntries) state.SkipWithError("import failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  report_cpu(state, cpu);
}

void BM_ImportJson(benchmark::State& state) {
  import_file(state, "list.json", records::export_file_text({"1.0", "", entries()}));
}

void BM_ImportCsv(benchmark::State& state) {
  import_file(state, "list.csv", registry::write_data_source_csv(entries()));
}

void BM_ImportBundle(benchmark::State& state) {
  Setup s;
  const fs::path file = s.dir / "team.vnb";
  // Sealing happens once, ahead of the loop, so its cost stays out of the import figures.
  auto bundle = registry::seal_bundle({"1.0", "", entries()}, "bench-password");
  if (!bundle) std::abort();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bundle->data()), static_cast<std::streamsize>(bundle->size()));
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.clear();
    state.ResumeTiming();
    const double before = process_cpu_seconds();
    auto result =
        runtime::block_on(s.rt, registry::import_team_bundle(s.ctx, file.string(), "bench-password", {}));
    cpu += process_cpu_seconds() - before;
    if (!result || result->imported_count != kEntries) state.SkipWithError("import failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  report_cpu(state, cpu);
}

void BM_Export(benchmark::State& state) {
  Setup s;
  const fs::path file = s.dir / "list.json";
  // One untimed import fills the database; the loop then only exports, so it needs no clear()
  // between rounds.
  std::ofstream(file) << records::export_file_text({"1.0", "", entries()});
  (void)runtime::block_on(s.rt, registry::import_data_source_list(s.ctx, file.string(), {}));
  // The argument comes from the registration below: Arg(0) is JSON, Arg(1) is CSV.
  const auto format = state.range(0) == 0 ? records::ExportFormat::json : records::ExportFormat::csv;
  for (auto _ : state) {
    auto text = runtime::block_on(s.rt, registry::export_data_sources(s.ctx, std::nullopt, format));
    if (!text) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// One derivation is what every guess of a bundle password costs; cpu_ms is the figure that
// holds on a loaded machine.
void BM_BundleKey(benchmark::State& state) {
  const std::array<std::uint8_t, registry::kBundleSaltSize> salt{};
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    auto key = registry::derive_bundle_key("bench-password", salt, registry::kBundleIterations);
    cpu += process_cpu_seconds() - before;
    benchmark::DoNotOptimize(key);
  }
  // Ten derivations that use 2 s in total give 200 ms each, or 5 guesses per CPU second.
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
  state.counters["guesses_per_cpu_s"] = benchmark::Counter(static_cast<double>(state.iterations()) / cpu);
}

BENCHMARK(BM_BundleKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// Real time is used because block_on waits while runtime threads may do the work, which the
// calling thread's CPU time would miss. The fixed iteration count spares the library trial runs to
// find one, each of which would build a new Setup.
BENCHMARK(BM_ImportJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
