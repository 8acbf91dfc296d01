// race and with_deadline: the waiting side answers as soon as one side finishes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/blocking.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/rw_lock.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/timer.h"
#include "test_support.h"

namespace vn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

asio::awaitable<int> value_after(int value, Clock::duration delay) {
  co_await sleep_for(delay);
  co_return value;
}

asio::awaitable<int> fail_after(Clock::duration delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("operation failed");
}

class RaceTest : public ::testing::Test {
 protected:
  Runtime rt{4, 2};
};

// Code that hops onto a strand only when it is not on one must tell the two apart: a plain
// executor is no strand, whatever any_io_executor's unchecked target<T>() would answer.
TEST(StrandOf, TellsAStrandFromAPlainExecutor) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor strand = asio::make_strand(plain);
  EXPECT_EQ(strand_of(plain), nullptr);
  EXPECT_EQ(strand_of(asio::any_io_executor()), nullptr);
  ASSERT_NE(strand_of(strand), nullptr);
  EXPECT_TRUE(strand_of(strand)->running_in_this_thread() == false);
  Runtime rt(1, 1);
  EXPECT_EQ(strand_of(rt.executor()), nullptr);
}

TEST_F(RaceTest, OperationFinishingFirstGivesItsValue) {
  CancellationToken token;
  EXPECT_EQ(block_on(rt, race(value_after(5, 0ms), token)), 5);
  EXPECT_TRUE(eventually([&] { return token.waiting() == 0; }));  // the token side was cancelled
  EXPECT_EQ(block_on(rt, with_deadline(value_after(6, 0ms), 1h)), 6);
  EXPECT_TRUE(block_on(rt, with_deadline(sleep_for(0ms), 1h)));  // void operation: finished first
}

TEST_F(RaceTest, DeadlinePassingFirstGivesNothing) {
  EXPECT_EQ(block_on(rt, with_deadline(value_after(1, 1h), 2ms)), std::nullopt);
  EXPECT_FALSE(block_on(rt, with_deadline(sleep_for(1h), 2ms)));
}

TEST_F(RaceTest, TokenFiringFirstGivesNothingAndAlreadyCancelledDoesNotStart) {
  CancellationToken token;
  std::thread canceller;
  auto result = block_on(rt, [&]() -> asio::awaitable<std::optional<int>> {
    canceller = std::thread([token] { token.cancel(); });
    co_return co_await race(value_after(1, 1h), token);
  }());
  canceller.join();
  EXPECT_EQ(result, std::nullopt);

  auto started = std::make_shared<std::atomic<bool>>(false);
  auto op = [](std::shared_ptr<std::atomic<bool>> s) -> asio::awaitable<int> {
    *s = true;
    co_return 1;
  };
  EXPECT_EQ(block_on(rt, race(op(started), token)), std::nullopt);
  EXPECT_FALSE(*started);
}

TEST_F(RaceTest, ExceptionOfTheFirstSideIsRethrown) {
  CancellationToken token;
  EXPECT_THROW(block_on(rt, race(fail_after(0ms), token)), std::runtime_error);
  EXPECT_THROW(block_on(rt, with_deadline(fail_after(0ms), 1h)), std::runtime_error);
  EXPECT_EQ(block_on(rt, with_deadline(fail_after(1h), 1ms)), std::nullopt);  // abandoned: no throw
}

// The waiting coroutine answers while the blocking call is still running; the call's
// late result is dropped without touching the finished coroutine.
TEST_F(RaceTest, AnswersAtOnceWhileTheBlockingCallStillRuns) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  CancellationToken token;
  std::thread canceller([&] {
    eventually([&] { return started->load(); });
    token.cancel();
  });
  auto result =
      block_on(rt,
               [](std::shared_future<void> g, std::shared_ptr<std::atomic<bool>> s,
                  std::shared_ptr<std::atomic<bool>> f, CancellationToken t,
                  Runtime& r) -> asio::awaitable<std::optional<int>> {
                 auto call = [g, s, f] {
                   *s = true;
                   g.wait();
                   *f = true;
                   return 42;
                 };
                 auto answer = co_await race(run_blocking(std::move(call)), t);
                 EXPECT_TRUE(r.in_worker_thread());  // resumed on the runtime, not on the blocking thread
                 co_return answer;
               }(gate, started, finished, token, rt));
  canceller.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(*finished);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));

  // Same with a deadline.
  std::promise<void> release2;
  auto gate2 = release2.get_future().share();
  auto call = [gate2] {
    gate2.wait();
    return 1;
  };
  EXPECT_EQ(block_on(rt, with_deadline(run_blocking(std::move(call)), 2ms)), std::nullopt);
  release2.set_value();
}

// The caller resumes only after the loser has unwound: what it held is free at that moment,
// whether it waited on a timer, on a lock, or on a blocking call (abandoned at once without a
// stop; waited for after its stop with one).
TEST_F(RaceTest, CallerResumesAfterTheLoserHasUnwound) {
  auto lock = std::make_shared<RwLock>();
  auto permits = std::make_shared<Semaphore>(1);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  struct Mark {
    std::shared_ptr<std::atomic<int>> n;
    ~Mark() { ++*n; }
  };
  enum class Wait { timer, lock, blocking, stopped_blocking };
  for (Wait how : {Wait::timer, Wait::lock, Wait::blocking, Wait::stopped_blocking}) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto holder = [](std::shared_ptr<RwLock> l, std::shared_ptr<Semaphore> s,
                     std::shared_ptr<std::atomic<int>> u, Wait w,
                     std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
      Mark mark{u};
      auto permit = co_await s->acquire();
      if (w == Wait::lock) {
        auto second = co_await s->acquire();  // waits for ever: the only permit is ours
      } else {
        auto guard = co_await l->write();
        if (w == Wait::timer) co_await sleep_for(1h);
        if (w == Wait::blocking) {
          auto call = [r] {
            while (!*r) std::this_thread::sleep_for(1ms);
          };
          co_await run_blocking(std::move(call));
        }
        if (w == Wait::stopped_blocking) {
          auto call = [r] {
            while (!*r) std::this_thread::sleep_for(1ms);
          };
          auto stop = [r] { *r = true; };
          co_await run_blocking(std::move(call), std::move(stop));
        }
      }
    };
    bool free_at_resume = block_on(
        rt,
        [](auto op, std::shared_ptr<RwLock> l, std::shared_ptr<Semaphore> s,
           std::shared_ptr<std::atomic<int>> u, int expected) -> asio::awaitable<bool> {
          bool finished = co_await with_deadline(std::move(op), 20ms);
          EXPECT_FALSE(finished);
          co_return u->load() == expected && l->try_write().has_value() && s->try_acquire().has_value();
        }(holder(lock, permits, unwound, how, released), lock, permits, unwound, static_cast<int>(how) + 1));
    *released = true;
    EXPECT_TRUE(free_at_resume) << "case " << static_cast<int>(how);
  }
}

// A stop answering false lets the call finish: its result is what the race answers, even
// though the deadline passed first.
TEST_F(RaceTest, CallLetFinishAnswersItsResult) {
  auto call = [] {
    std::this_thread::sleep_for(60ms);
    return 7;
  };
  auto let_finish = [] { return false; };
  EXPECT_EQ(block_on(rt, with_deadline(run_blocking(std::move(call), std::move(let_finish)), 5ms)), 7);
}

// A stop that ends the call frees its thread: later calls on a one-thread lane run at once.
TEST_F(RaceTest, StoppedCallFreesItsThread) {
  Runtime one(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  for (int i = 0; i < 4; ++i) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto call = [stopped] {
      while (!*stopped) std::this_thread::sleep_for(1ms);
    };
    auto stop = [stopped] { *stopped = true; };
    EXPECT_FALSE(block_on(one, with_deadline(run_blocking(std::move(call), std::move(stop)), 5ms)));
  }
  auto quick = [] { return 1; };
  EXPECT_EQ(block_on(one, with_deadline(run_blocking(std::move(quick)), 1s)), 1);
}

// An outer deadline cancels an inner race, which cancels both of its sides.
TEST_F(RaceTest, CancellingARaceCancelsBothSides) {
  CancellationToken token;
  EXPECT_EQ(block_on(rt, with_deadline(race(value_after(1, 1h), token), 2ms)), std::nullopt);
  EXPECT_TRUE(eventually([&] { return token.waiting() == 0; }));
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(RaceTest, ManyConcurrentRaces) {
  std::atomic<int> values{0};
  std::atomic<int> timeouts{0};
  for (int i = 0; i < 200; ++i) {
    spawn(rt.executor(), [](int n, std::atomic<int>& v, std::atomic<int>& t) -> asio::awaitable<void> {
      // Even: the operation is ready at once and the deadline far; odd: the other way round.
      const bool op_first = n % 2 == 0;
      auto r = co_await with_deadline(value_after(n, op_first ? 0ms : 1h), op_first ? 1h : 1ms);
      ++(r ? v : t);
    }(i, values, timeouts));
  }
  ASSERT_TRUE(eventually([&] { return values + timeouts == 200; }));
  EXPECT_EQ(values.load(), 100);
  EXPECT_EQ(timeouts.load(), 100);
}

}  // namespace
}  // namespace vn::runtime
