// The call-site helpers (with_connection, with_transaction) and the pool's asynchronous wait:
// errors before the call runs, stops that interrupt the statement, writes that are never
// reported as stopped once they took effect, and a lane of their own.

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/spawn.h"
#include "test_support.h"

namespace vn::database {
namespace {
using namespace std::chrono_literals;

class CallsTest : public testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    ASSERT_TRUE(init(quiet_options()));
    ASSERT_TRUE(pool().execute_batch("CREATE TABLE t (x INTEGER);"));
  }
  std::int64_t rows() { return *pool().fetch_one_int("SELECT COUNT(*) FROM t"); }
  bool every_connection_back() {
    PoolStats s = pool().stats();
    return s.open == s.idle;
  }
};

// Runs until interrupted.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n";

TEST_F(CallsTest, AnswersWhatTheCallAnswersAndTheSlotErrorsBeforeIt) {
  auto count = [](Connection& c) { return c.fetch_one_int("SELECT 41 + 1"); };
  EXPECT_EQ(*run(state().with_connection(count)), 42);
  DatabaseState fresh;
  Result<std::int64_t> none = run(fresh.with_connection(count));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Database not initialized");
  std::optional<Pool> taken = run(state().exchange(std::nullopt));
  EXPECT_EQ(run(state().with_connection(count)).error(), "Database pool not available");
  (void)run(state().exchange(std::move(taken)));
}

TEST_F(CallsTest, FailedTransactionRollsBack) {
  auto failing = [](Connection& c) -> Result<void> {
    VN_TRY(c.execute("INSERT INTO t VALUES (1)"));
    return err("no");
  };
  EXPECT_EQ(run(state().with_transaction(failing)).error(), "no");
  auto throwing = [](Connection& c) -> Result<void> {
    (void)c.execute("INSERT INTO t VALUES (1)");
    throw std::runtime_error("thrown");
  };
  EXPECT_THROW((void)run(state().with_transaction(throwing)), std::runtime_error);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(every_connection_back());
}

// A deadline around a statement that does not end interrupts it: the caller resumes with
// nothing, the connection already back, and the pool serves at once.
TEST_F(CallsTest, DeadlineInterruptsTheStatementAndGivesTheConnectionBack) {
  auto endless = [](Connection& c) { return c.fetch_one_int(kEndless); };
  for (int i = 0; i < 3; ++i) {
    auto answer = run([](DatabaseState& state, Pool p, auto call) -> asio::awaitable<bool> {
      auto r = co_await runtime::with_deadline(state.with_connection(call), 20ms);
      co_return !r && p.stats().open == p.stats().idle;
    }(state(), pool(), endless));
    EXPECT_TRUE(answer);
  }
  auto quick = [](Connection& c) { return c.fetch_one_int("SELECT 1"); };
  EXPECT_EQ(*run(state().with_connection(quick)), 1);
}

// A write stopped before its commit is rolled back; one whose commit had begun is waited
// for and answered as done.
TEST_F(CallsTest, StoppedWriteRollsBackCommittingWriteIsAnswered) {
  auto slow_insert = [](Connection& c) -> Result<void> {
    VN_TRY(c.execute("INSERT INTO t VALUES (1)"));
    std::this_thread::sleep_for(80ms);  // no statement to interrupt: the stop is seen at commit
    return ok();
  };
  auto stopped = run(runtime::with_deadline(state().with_transaction(slow_insert), 10ms));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(rows(), 0);

  // The commit itself is slow (a hook on the connection); the deadline passes during it.
  auto committing = [](Connection& c) -> Result<void> {
    sqlite3_commit_hook(
        c.raw(),
        [](void*) {
          std::this_thread::sleep_for(300ms);
          return 0;
        },
        nullptr);
    VN_TRY(c.execute("INSERT INTO t VALUES (2)"));
    return ok();
  };
  auto landed = run(runtime::with_deadline(state().with_transaction(committing), 100ms));
  auto clear_hook = [](Connection& c) -> Result<void> {
    sqlite3_commit_hook(c.raw(), nullptr, nullptr);
    return ok();
  };
  for (int i = 0; i < 4; ++i) (void)run(state().with_connection(clear_hook));
  ASSERT_TRUE(landed.has_value());
  EXPECT_TRUE(*landed);
  EXPECT_EQ(rows(), 1);
}

// Waiting for a connection holds no thread and leaves the line when abandoned.
TEST_F(CallsTest, AcquireWaitIsCancellable) {
  Pool one = *[&] {
    PoolOptions po;
    po.file = root_ / "one.db";
    po.max_connections = 1;
    po.connection_settings = local_connection_settings();
    return Pool::open(po);
  }();
  std::optional<PooledConnection> held = *one.acquire_blocking();
  auto waited = run(runtime::with_deadline(one.acquire(), 20ms));
  EXPECT_FALSE(waited);
  EXPECT_EQ(one.stats().waiting, 0u);
  held.reset();
  Result<PooledConnection> again = run(one.acquire());
  EXPECT_TRUE(again);
  EXPECT_EQ(one.stats().open, 1u);
}

// Hung calls on the general and client lanes never hold up the local database.
TEST_F(CallsTest, HungBlockingCallsDoNotDelayTheDatabase) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Never destroyed: calls that start after the release still wait on it.
  static const auto* limit = new runtime::ClientLimit(8);
  // Shared with the calls: those that start only after the release run after this test returns.
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 16; ++i) {
    runtime::spawn(runtime_.executor(),
                   [](std::shared_future<void> g,
                      std::shared_ptr<std::atomic<int>> s) -> asio::awaitable<void> {
                     auto call = [g, s] {
                       ++*s;
                       g.wait();
                     };
                     co_await runtime::run_blocking(std::move(call));
                   }(gate, started));
    runtime::spawn(runtime_.executor(), [](std::shared_future<void> g) -> asio::awaitable<void> {
      auto call = [g] { g.wait(); };
      co_await runtime::run_blocking_client(*limit, std::move(call));
    }(gate));
  }
  ASSERT_TRUE(eventually([&] { return started->load() >= 8; }));
  auto quick = [](Connection& c) { return c.fetch_one_int("SELECT 1"); };
  auto answer = run(runtime::with_deadline(state().with_connection(quick), 5s));
  EXPECT_EQ(limit->places().available(), 0u);  // the limit holds
  release.set_value();
  ASSERT_TRUE(answer);
  EXPECT_EQ(**answer, 1);
}

}  // namespace
}  // namespace vn::database
