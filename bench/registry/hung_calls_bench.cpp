// Latency of fetch_data_sources (the store function behind get_data_sources) on a real local
// database with 100 saved sources, while 16 blocking calls hang, against the same with nothing
// hanging, in one run. The 16 calls hang first on the client lane (as hung data-source servers
// would), then on the general lane (where every blocking call went when there was one pool).
// Each phase runs for a fixed window while the calls hang; a call that cannot be answered until
// they are released shows the whole window as its latency.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "platform/paths.h"
#include "registry/context.h"
#include "registry/store.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace {

namespace fs = std::filesystem;
using namespace vn;  // NOLINT: a benchmark source, not a header
using Clock = std::chrono::steady_clock;

constexpr int kSources = 100;
constexpr int kHung = 16;
constexpr auto kWindow = std::chrono::milliseconds(1000);

// Calls that block until released, as a client library call on a server that never answers.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};

  void hang() {
    entered.fetch_add(1);
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

enum class Lane { none, client, general };

asio::awaitable<void> hang_on(Lane lane, std::shared_ptr<Gate> gate, const runtime::ClientLimit* limit) {
  auto call = [gate] {
    gate->hang();
    return 0;
  };
  if (lane == Lane::client) {
    (void)co_await runtime::run_blocking_client(*limit, std::move(call));
  } else {
    (void)co_await runtime::run_blocking(std::move(call));
  }
  gate->finished.fetch_add(1);
}

struct Figures {
  std::size_t calls = 0;
  double first_ms = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Figures measure(runtime::Runtime& rt, const registry::Context& ctx, Lane lane) {
  auto gate = std::make_shared<Gate>();
  runtime::ClientLimit limit(kHung);  // the 16 calls all hold a client thread at once
  if (lane != Lane::none) {
    for (int i = 0; i < kHung; ++i) runtime::spawn(rt.executor(), hang_on(lane, gate, &limit));
    while (gate->entered.load() < kHung) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto end = Clock::now() + kWindow;
  std::thread releaser([gate, end] {
    std::this_thread::sleep_until(end);
    gate->release();
  });
  std::vector<double> latencies;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    auto list = runtime::block_on(rt, registry::fetch_data_sources(ctx));
    latencies.push_back(ms(Clock::now() - t0));
    if (!list || list->size() != kSources) {
      std::fprintf(stderr, "fetch_data_sources failed\n");
      std::abort();
    }
  }
  releaser.join();
  if (lane != Lane::none) {
    while (gate->finished.load() < kHung) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Figures f;
  f.calls = latencies.size();
  f.first_ms = latencies.front();
  std::sort(latencies.begin(), latencies.end());
  f.median_ms = latencies[latencies.size() / 2];
  f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  f.max_ms = latencies.back();
  return f;
}

}  // namespace

int main() {
  runtime::Runtime rt{runtime::RuntimeOptions{}};
  char tmpl[] = "/tmp/vn-hung-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  int status = 0;
  {
    fs::create_directories(dir / "user");
    auto paths = platform::Paths::for_folders(dir / "data", dir / "user");
    database::DatabaseState state;
    database::DatabaseOptions options;
    options.start_maintenance = false;
    if (!runtime::block_on(rt, database::init_database(state, paths, options))) return 1;
    registry::Context ctx;
    ctx.database = &state;
    ctx.secrets = std::make_shared<registry::SecretKeys>(dir / "user" / "secret.key");
    for (int i = 0; i < kSources; ++i) {
      records::CreateDataSourceConfig config;
      config.name = "source " + std::to_string(i);
      config.type = "mysql";
      config.host = "10.0.0." + std::to_string(i % 250);
      config.port = 3306;
      config.username = "root";
      config.password = "pw" + std::to_string(i);
      config.database = "db";
      if (!runtime::block_on(rt, registry::create_data_source(ctx, config))) return 1;
    }
    (void)measure(rt, ctx, Lane::none);  // warm-up

    std::printf("fetch_data_sources, %d saved sources, %lld ms window per phase, %d hung calls\n", kSources,
                static_cast<long long>(kWindow.count()), kHung);
    std::printf("%-34s %8s %10s %10s %10s %10s\n", "phase", "calls", "first ms", "median ms", "p99 ms",
                "max ms");
    const std::pair<const char*, Lane> phases[] = {{"nothing hanging", Lane::none},
                                                   {"16 hung on run_blocking_client", Lane::client},
                                                   {"16 hung on run_blocking (general)", Lane::general}};
    for (const auto& [name, lane] : phases) {
      const Figures f = measure(rt, ctx, lane);
      std::printf("%-34s %8zu %10.3f %10.3f %10.3f %10.3f\n", name, f.calls, f.first_ms, f.median_ms,
                  f.p99_ms, f.max_ms);
    }
  }
  fs::remove_all(dir);
  return status;
}
