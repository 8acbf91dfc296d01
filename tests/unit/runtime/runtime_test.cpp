#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/blocking.h"
#include "runtime/cancellation_token.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "test_support.h"

namespace vn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(RunBlocking, RunsOffTheWorkersAndResumesOnTheRuntime) {
  Runtime rt(2, 2);
  auto [fn_on_worker, resumed_on_worker, value] =
      block_on(rt, [&]() -> asio::awaitable<std::tuple<bool, bool, int>> {
        bool on_worker = true;
        int v = co_await run_blocking([&rt, &on_worker] {
          on_worker = rt.in_worker_thread();
          return 41;
        });
        co_return std::tuple{on_worker, rt.in_worker_thread(), v + 1};
      }());
  EXPECT_FALSE(fn_on_worker);
  EXPECT_TRUE(resumed_on_worker);
  EXPECT_EQ(value, 42);
}

TEST(RunBlocking, RethrowsAndCarriesMoveOnlyAndVoidResults) {
  Runtime rt(2, 2);
  EXPECT_THROW(
      {
        try {
          block_on(rt, run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk on fire");
          throw;
        }
      },
      std::runtime_error);
  auto p = block_on(rt, run_blocking([] { return std::make_unique<int>(7); }));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
  std::atomic<bool> ran{false};
  block_on(rt, run_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(ran);
}

asio::awaitable<void> wait_for_gate(std::shared_future<void> gate, std::atomic<bool>& done) {
  auto call = [gate] { gate.wait(); };  // named: see the note on temporaries in blocking.h
  co_await run_blocking(std::move(call));
  done = true;
}

// One worker thread: while a blocking call hangs, the worker keeps serving other tasks.
TEST(RunBlocking, WorkerKeepsRunningWhileACallBlocks) {
  Runtime rt(1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false};
  spawn(rt.executor(), wait_for_gate(gate, finished));
  EXPECT_EQ(block_on(rt,
                     []() -> asio::awaitable<int> {
                       co_await sleep_for(1ms);
                       co_return 5;
                     }()),
            5);
  EXPECT_FALSE(finished);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

// A call holds a place under its own limit and one under the cap that limit lies within: one
// server's hung calls take only that server's places, while every server together stays under
// the cap.
TEST(RunBlocking, ClientCallsWaitForTheirOwnLimitAndTheCapAroundIt) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .client_threads = 8});
  ClientLimit cap(3);
  ClientLimit busy(2, &cap), other(2, &cap), third(2, &cap);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> running{0};
  auto hang = [&](const ClientLimit& limit) {
    spawn(rt.executor(),
          [](const ClientLimit& l, std::shared_future<void> g, std::atomic<int>& r) -> asio::awaitable<void> {
            auto call = [g, &r] {
              ++r;
              g.wait();
            };
            co_await run_blocking_client(l, std::move(call));
          }(limit, gate, running));
  };
  // Three calls on one server: two run, the third waits for that server's places and holds
  // none of the cap's.
  for (int i = 0; i < 3; ++i) hang(busy);
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(busy.places().available(), 0u);
  EXPECT_EQ(cap.places().available(), 1u);
  // Another server's call runs at once, in the cap's last place.
  auto quick = [] { return 7; };
  EXPECT_EQ(block_on(rt, run_blocking_client(other, quick)), 7);
  hang(other);
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  // The cap is full: a third server waits until a place is given back.
  std::atomic<bool> third_ran{false};
  spawn(rt.executor(), [](const ClientLimit& l, std::atomic<bool>& ran) -> asio::awaitable<void> {
    auto call = [&ran] { ran = true; };
    co_await run_blocking_client(l, std::move(call));
  }(third, third_ran));
  ASSERT_TRUE(eventually([&] { return third.places().available() == 1u; }));
  EXPECT_FALSE(third_ran.load());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return third_ran.load() && running.load() == 4; }));
  EXPECT_TRUE(eventually([&] {
    return cap.places().available() == 3u && busy.places().available() == 2u &&
           other.places().available() == 2u && third.places().available() == 2u;
  }));
}

asio::awaitable<void> fail_with(std::string text) {
  co_await sleep_for(0ms);
  throw std::runtime_error(text);
}

TEST(Spawn, ExceptionInADetachedTaskIsLoggedNotFatal) {
  log::ScopedCapture capture;
  Runtime rt(2, 1);
  spawn(rt.executor(), fail_with("task exploded"));
  spawn(fail_with("current runtime task exploded"));  // on Runtime::current()
  ASSERT_TRUE(eventually([&] {
    return capture.sink().contains("task exploded") &&
           capture.sink().contains("current runtime task exploded");
  }));
  for (const auto& line : capture.sink().lines()) {
    if (line.message.find("exploded") == std::string::npos) continue;
    EXPECT_EQ(line.level, log::Level::error);
    EXPECT_EQ(line.target, "varnitude_lib::runtime");
  }
  EXPECT_EQ(block_on(rt, []() -> asio::awaitable<int> { co_return 3; }()), 3);  // still serving
}

TEST(Runtime, CurrentIsTheMostRecentLiveRuntime) {
  Runtime first(1, 1);
  EXPECT_EQ(&Runtime::current(), &first);
  {
    Runtime second(1, 1);
    EXPECT_EQ(&Runtime::current(), &second);
  }
  EXPECT_EQ(&Runtime::current(), &first);
  EXPECT_EQ(Runtime::current().worker_count(), 1u);
}

TEST(Runtime, DefaultSizes) {
  Runtime rt;
  EXPECT_GE(rt.worker_count(), 2u);
  EXPECT_EQ(rt.blocking_count(), 16u);
}

// One worker starts with the runtime; a lane starts a thread only when a call finds every
// thread it has taken, never more than its size, and a join ends them all.
TEST(Runtime, ALaneStartsThreadsAsItsCallsNeedThem) {
  const std::size_t baseline = Runtime::live_threads();
  {
    Runtime rt(RuntimeOptions{
        .worker_threads = 1, .blocking_threads = 3, .database_threads = 2, .client_threads = 5});
    EXPECT_EQ(Runtime::live_threads(), baseline + 1);
    auto calls = []() -> asio::awaitable<int> {
      int a = co_await run_blocking([] { return 1; });
      int b = co_await run_blocking([] { return 2; });
      co_return a + b;
    };
    EXPECT_EQ(block_on(rt, calls()), 3);
    EXPECT_EQ(Runtime::live_threads(), baseline + 1 + 1);  // one call at a time: one thread

    // Four calls at once, each waiting until three run together: the lane grows to its three
    // threads, and the fourth call waits for one of them.
    std::atomic<int> running{0};
    auto together = [&running]() -> asio::awaitable<int> {
      co_return co_await run_blocking([&running] {
        ++running;
        while (running.load() < 3) std::this_thread::yield();
        return 1;
      });
    };
    auto four = [&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::future<int>> started;
      for (int i = 0; i < 4; ++i) started.push_back(asio::co_spawn(ex, together(), asio::use_future));
      int sum = 0;
      for (auto& f : started) {
        while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
        sum += f.get();
      }
      co_return sum;
    };
    EXPECT_EQ(block_on(rt, four()), 4);
    EXPECT_EQ(Runtime::live_threads(), baseline + 1 + 3);

    auto database = []() -> asio::awaitable<int> {
      co_return co_await run_blocking_database([] { return 4; });
    };
    EXPECT_EQ(block_on(rt, database()), 4);
    EXPECT_EQ(Runtime::live_threads(), baseline + 1 + 3 + 1);
    (void)rt.client_executor();  // one thread for what is posted there directly
    (void)rt.client_executor();
    EXPECT_EQ(Runtime::live_threads(), baseline + 1 + 3 + 1 + 1);
    EXPECT_TRUE(rt.join(5s));
    (void)rt.blocking_executor();  // a joined runtime starts nothing
  }
  EXPECT_EQ(Runtime::live_threads(), baseline);
}

// Posts three handlers that each wait (at most 5 s) until all three run at once; true when all
// three met.
bool three_handlers_meet(Runtime& rt) {
  struct Meeting {
    std::atomic<int> running{0};
    std::atomic<int> together{0};
  };
  auto m = std::make_shared<Meeting>();
  for (int i = 0; i < 3; ++i) {
    asio::post(rt.executor(), [m] {
      ++m->running;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (m->running.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (m->running.load() == 3) ++m->together;
    });
  }
  return eventually([&] { return m->together.load() == 3; });
}

// One worker starts with the runtime and another whenever posted handlers outnumber the idle
// workers: three handlers that each wait until all three run at once all finish, on three
// workers and never more; every queued handler runs, and the join ends every worker.
TEST(Runtime, WorkersStartWhenHandlersWaitForThem) {
  const std::size_t baseline = Runtime::live_threads();
  {
    Runtime rt(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    EXPECT_EQ(Runtime::live_threads(), baseline + 1);
    ASSERT_TRUE(three_handlers_meet(rt));
    EXPECT_EQ(Runtime::live_threads(), baseline + 3);

    // Many handlers, posted from outside and from a handler: each runs, on no more workers.
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
      asio::post(rt.executor(), [&ran, ex = rt.executor()] {
        ++ran;
        asio::post(ex, [&ran] { ++ran; });
      });
    }
    EXPECT_TRUE(eventually([&] { return ran.load() == 100; }));
    EXPECT_EQ(Runtime::live_threads(), baseline + 3);
    EXPECT_TRUE(rt.join(5s));
  }
  EXPECT_EQ(Runtime::live_threads(), baseline);
}

// The same meeting on many fresh runtimes: a worker taking a handler while another is posted must
// not hide that handler from the count that starts workers (each miss would stall a round).
TEST(Runtime, EveryRoundOfWaitingHandlersGetsItsWorkers) {
  for (int round = 0; round < 50; ++round) {
    Runtime rt(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    ASSERT_TRUE(three_handlers_meet(rt)) << "round " << round;
    EXPECT_TRUE(rt.join(5s));
  }
}

// A handler left unrun on a blocking lane that holds a strand of the workers' context: it is
// destroyed with the runtime while that context and its strands still exist.
TEST(Runtime, UnrunHandlersGoBeforeAnyContext) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const auto lane = rt->blocking_executor();
  ASSERT_TRUE(rt->join(5s));
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  struct Marker {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Marker() {
      if (flag) *flag = true;
    }
  };
  asio::post(lane, [strand = asio::make_strand(rt->executor()), m = Marker{destroyed}] {});
  rt.reset();
  EXPECT_TRUE(destroyed->load());
}

TEST(BlockOn, RefusesAWorkerThreadAndAnswersAStoppedRuntime) {
  Runtime rt(2, 1);
  EXPECT_THROW(
      block_on(rt, [](Runtime& r) -> asio::awaitable<int> { co_return block_on(r, sleep_for(0ms)), 1; }(rt)),
      std::logic_error);
  std::thread stopper([&rt] { rt.stop(); });
  EXPECT_THROW(block_on(rt, sleep_for(1h)), std::runtime_error);  // stop before or during the wait
  stopper.join();
  EXPECT_TRUE(rt.stopped());
}

TEST(Runtime, JoinDetachesAThreadStuckInABlockingCallAndWarns) {
  const std::size_t baseline = Runtime::live_threads();
  log::ScopedCapture capture;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .shutdown_bound = 1ms});
    spawn(rt.executor(),
          [](std::shared_future<void> g, std::shared_ptr<std::atomic<bool>> s) -> asio::awaitable<void> {
            auto call = [g, s] {
              *s = true;
              g.wait();
            };
            co_await run_blocking(std::move(call));
          }(gate, started));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    EXPECT_FALSE(rt.join(5ms));
    EXPECT_TRUE(capture.sink().contains("still running after 5 ms; detached"));
    EXPECT_TRUE(rt.join(5ms));  // nothing left to join
  }
  release.set_value();
  EXPECT_TRUE(eventually([&] { return Runtime::live_threads() == baseline; }));
}

asio::awaitable<void> hold_write_forever(RwLock::WriteGuard guard) {
  co_await sleep_for(1h);
  guard.unlock();
}
asio::awaitable<void> read_once(std::shared_ptr<RwLocked<int>> value) {
  auto guard = co_await value->read();
  co_await sleep_for(1h);
}
asio::awaitable<void> hold_permit_forever(const Semaphore& sem) {
  auto permit = co_await sem.acquire();
  co_await sleep_for(1h);
}

// Destroying the runtime destroys suspended frames: their guards and queued waits release
// cleanly, whether the lock outlives the runtime or dies before it (leaks show under ASan).
TEST(Runtime, DestroyedWithSuspendedCoroutinesReleasesTheirLocks) {
  RwLock lock;
  Semaphore sem(1);
  CancellationToken token;
  auto value = std::make_shared<RwLocked<int>>(1);
  {
    Runtime rt(2, 1);
    spawn(rt.executor(), hold_write_forever(*lock.try_write()));
    spawn(rt.executor(), [](const RwLock& l) -> asio::awaitable<void> { auto g = co_await l.read(); }(lock));
    spawn(rt.executor(), hold_permit_forever(sem));
    spawn(rt.executor(), hold_permit_forever(sem));
    spawn(rt.executor(), token.cancelled());
    auto writer = value->try_write();
    spawn(rt.executor(), read_once(value));
    ASSERT_TRUE(eventually([&] {
      return lock.waiting() == 1 && sem.waiting() == 1 && token.waiting() == 1 &&
             value->lock().waiting() == 1;
    }));
    writer.reset();
    ASSERT_TRUE(eventually([&] { return value->lock().readers() == 1; }));
    value.reset();  // the lock object dies first; the suspended reader still holds its state
  }
  EXPECT_TRUE(lock.try_write().has_value());
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(token.waiting(), 0u);
}

TEST(Timer, SleepForWaitsAtLeastTheDuration) {
  Runtime rt(1, 1);
  const auto start = Clock::now();
  block_on(rt, sleep_for(3ms));
  EXPECT_GE(Clock::now() - start, 3ms);
  block_on(rt, sleep_until(Clock::now() + 1ms));
}

}  // namespace
}  // namespace vn::runtime

namespace vn::runtime {
namespace {

// A stop hook asks a long blocking call to end, so the join is not held by it.
TEST(Runtime, StopHooksRunBeforeTheJoinWaits) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  rt.on_stop([stopped] { *stopped = true; });
  spawn(rt.executor(),
        [](std::shared_ptr<std::atomic<bool>> s,
           std::shared_ptr<std::atomic<bool>> b) -> asio::awaitable<void> {
          auto call = [s, b] {
            *b = true;
            while (!*s) std::this_thread::sleep_for(1ms);
          };
          co_await run_blocking(std::move(call));
        }(stopped, started));
  ASSERT_TRUE(testing::eventually([&] { return started->load(); }));
  EXPECT_TRUE(rt.join(std::chrono::seconds(5)));
  EXPECT_FALSE(rt.join_timed_out());
  bool ran_late = false;
  rt.on_stop([&] { ran_late = true; });  // already stopped: runs at once
  EXPECT_TRUE(ran_late);
}

}  // namespace
}  // namespace vn::runtime
