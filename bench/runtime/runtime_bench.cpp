// Round trips through the runtime: a spawned task awaited by another, a blocking call,
// and the lock and semaphore fast paths.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"

namespace {

using vn::runtime::Runtime;

Runtime& bench_runtime() {
  static Runtime rt(4, 4);
  return rt;
}

asio::awaitable<int> answer(int v) {
  co_return v + 1;
}

// co_spawn of a child task and co_await of its completion, from inside a coroutine.
void BM_SpawnAwait(benchmark::State& state) {
  auto& rt = bench_runtime();
  vn::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int v = 0;
    for (auto _ : state) {
      v = co_await asio::co_spawn(ex, answer(v), asio::use_awaitable);
      benchmark::DoNotOptimize(v);
    }
  }());
}
BENCHMARK(BM_SpawnAwait)->UseRealTime();

// block_on from an outside thread (what the GUI main thread pays per command).
void BM_BlockOn(benchmark::State& state) {
  auto& rt = bench_runtime();
  int v = 0;
  for (auto _ : state) {
    v = vn::runtime::block_on(rt, answer(v));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BlockOn)->UseRealTime();

// A trivial call handed to the blocking pool and back to the runtime.
void BM_RunBlocking(benchmark::State& state) {
  auto& rt = bench_runtime();
  vn::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
    int v = 0;
    for (auto _ : state) {
      auto call = [v] { return v + 1; };
      v = co_await vn::runtime::run_blocking(std::move(call));
      benchmark::DoNotOptimize(v);
    }
  }());
}
BENCHMARK(BM_RunBlocking)->UseRealTime();

// An operation racing a far deadline (two coroutines on a strand per round).
void BM_WithDeadline(benchmark::State& state) {
  auto& rt = bench_runtime();
  vn::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
    int v = 0;
    for (auto _ : state) {
      auto r = co_await vn::runtime::with_deadline(answer(v), std::chrono::hours(1));
      v = *r;
      benchmark::DoNotOptimize(v);
    }
  }());
}
BENCHMARK(BM_WithDeadline)->UseRealTime();

// Uncontended acquire and release.
void BM_SemaphoreAndLockFastPath(benchmark::State& state) {
  auto& rt = bench_runtime();
  vn::runtime::Semaphore sem(1);
  vn::runtime::RwLock lock;
  vn::runtime::block_on(rt, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto permit = co_await sem.acquire();
      auto guard = co_await lock.write();
      benchmark::DoNotOptimize(permit);
    }
  }());
}
BENCHMARK(BM_SemaphoreAndLockFastPath)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
