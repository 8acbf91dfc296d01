// Cancellable runs: the registry, the race with its stop hook, and cancel_datasource_query.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "app/command_index.h"
#include "app/commands/query_cancellation.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/services.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

// The dispatcher here holds the one command these tests call.
namespace vn::app {
namespace {
constexpr auto kCommands = std::to_array<CommandEntry>(
    {command_entries::immediate("cancel_datasource_query", commands::cancel_datasource_query)});
}  // namespace

VN_DEFINE_COMMAND_TABLE(kCommands)
}  // namespace vn::app

namespace vn::query {
namespace {

using namespace std::chrono_literals;
using runtime::block_on;

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// A statement on a pretend server: it runs on a blocking thread until it is stopped from
// outside (what KILL QUERY or PQcancel do) or until `rows` is done.
struct FakeStatement {
  std::atomic<bool> started{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> running{false};
  std::atomic<int> stop_calls{0};
  std::atomic<bool> finish{false};  // the statement's own end, when the test says so

  StopHook hook() {
    return [this] {
      ++stop_calls;
      stop_requested = true;
    };
  }
};

asio::awaitable<Result<int>> run_statement(std::shared_ptr<FakeStatement> s,
                                           std::chrono::milliseconds length) {
  auto call = [s, length]() -> Result<int> {
    s->running = true;
    s->started = true;
    const auto end = std::chrono::steady_clock::now() + length;
    while (!s->stop_requested && !s->finish && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100us);
    }
    s->running = false;
    if (s->stop_requested) return err("Query execution was interrupted");
    return 42;
  };
  co_return co_await runtime::run_blocking(std::move(call));
}

asio::awaitable<Result<int>> quick(int value) {
  co_return value;
}

// The answer of a run started on the runtime, read from the test thread.
class Answer {
 public:
  void set(Result<int> r) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(r));
  }
  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  Result<int> get() const {
    std::lock_guard lock(mutex_);
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Result<int>> value_;
};

class CancellableRun : public ::testing::Test {
 protected:
  QueryCancellationRegistry registry;  // outlives the runtime and the frames it may destroy
  runtime::Runtime rt{2, 4};

  // Starts a run on the runtime; its answer lands in the returned slot.
  std::shared_ptr<Answer> start(std::string id, std::shared_ptr<FakeStatement> s,
                                std::chrono::milliseconds length = 1h) {
    auto slot = std::make_shared<Answer>();
    auto task = [](QueryCancellationRegistry& r, std::string id, std::shared_ptr<FakeStatement> s,
                   std::chrono::milliseconds length, std::shared_ptr<Answer> slot) -> asio::awaitable<void> {
      auto hook = s->hook();
      auto result =
          co_await run_cancellable<int>(std::move(id), run_statement(s, length), std::move(hook), r);
      slot->set(std::move(result));
    };
    runtime::spawn(rt.executor(), task(registry, std::move(id), s, length, slot));
    return slot;
  }

  bool cancel(std::string_view id) {
    auto token = registry.newest_run(id);
    if (!token) return false;
    token->cancel();
    return true;
  }
};

TEST_F(CancellableRun, WorkThatFinishesGivesItsResultAndLeavesNothing) {
  auto hook_calls = std::make_shared<int>(0);
  auto result = block_on(rt, run_cancellable<int>(
                                 "ds", quick(7), [hook_calls] { ++*hook_calls; }, registry));
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(*hook_calls, 0);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(cancel("ds"));
}

TEST_F(CancellableRun, CancelStopsTheStatementOnTheServer) {
  auto s = std::make_shared<FakeStatement>();
  auto answer = start("ds-1", s);
  ASSERT_TRUE(eventually([&] { return s->started.load(); }));
  EXPECT_FALSE(cancel("DS-1"));  // ids compare exactly
  EXPECT_TRUE(cancel("ds-1"));
  EXPECT_TRUE(cancel("ds-1") || answer->ready());  // a second cancel while it winds down is harmless
  ASSERT_TRUE(eventually([&] { return answer->ready(); }));
  EXPECT_EQ(answer->get().error(), "查询已取消");
  EXPECT_EQ(s->stop_calls, 1);
  // Nothing is left running: the blocking call has ended, and the entry is gone.
  EXPECT_TRUE(eventually([&] { return !s->running.load(); }));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(cancel("ds-1"));
}

TEST_F(CancellableRun, CancelAsTheWorkStartsStopsTheRun) {
  auto s = std::make_shared<FakeStatement>();
  auto result = block_on(rt, [&]() -> asio::awaitable<Result<int>> {
    auto work = [](QueryCancellationRegistry& r,
                   std::shared_ptr<FakeStatement> s) -> asio::awaitable<Result<int>> {
      // The token is cancelled by the time the race looks at it.
      r.newest_run("ds")->cancel();
      co_return co_await run_statement(s, 1h);
    };
    co_return co_await run_cancellable<int>("ds", work(registry, s), s->hook(), registry);
  }());
  EXPECT_EQ(result.error(), "查询已取消");
  EXPECT_TRUE(eventually([&] { return !s->running.load(); }));
}

// Two runs on one data source each have their own token: a cancel stops the newest run still
// registered, and the older one stays cancellable once the newer one has ended.
TEST_F(CancellableRun, EveryRunHasItsOwnToken) {
  auto a = std::make_shared<FakeStatement>();
  auto b = std::make_shared<FakeStatement>();
  auto answer_a = start("ds", a);
  ASSERT_TRUE(eventually([&] { return a->started.load(); }));
  auto answer_b = start("ds", b);
  ASSERT_TRUE(eventually([&] { return b->started.load(); }));
  EXPECT_EQ(registry.run_count("ds"), 2u);
  EXPECT_TRUE(cancel("ds"));
  ASSERT_TRUE(eventually([&] { return answer_b->ready(); }));
  EXPECT_EQ(answer_b->get().error(), "查询已取消");
  EXPECT_FALSE(answer_a->ready());
  a->finish = true;
  ASSERT_TRUE(eventually([&] { return answer_a->ready(); }));
  EXPECT_EQ(answer_a->get().value(), 42);  // A ran to its end
  EXPECT_EQ(a->stop_calls, 0);
  EXPECT_EQ(registry.size(), 0u);

  auto c = std::make_shared<FakeStatement>();
  auto d = std::make_shared<FakeStatement>();
  auto answer_c = start("ds", c);
  ASSERT_TRUE(eventually([&] { return c->started.load(); }));
  auto answer_d = start("ds", d, 0ms);
  ASSERT_TRUE(eventually([&] { return answer_d->ready(); }));
  EXPECT_EQ(answer_d->get().value(), 42);
  EXPECT_TRUE(cancel("ds"));  // the older run is still reachable
  ASSERT_TRUE(eventually([&] { return answer_c->ready(); }));
  EXPECT_EQ(answer_c->get().error(), "查询已取消");
  EXPECT_EQ(c->stop_calls, 1);
  EXPECT_EQ(registry.size(), 0u);
}

// The caller's own deadline wins: the run is given up, the statement is stopped all the same
// and no entry is left behind.
TEST_F(CancellableRun, CallersDeadlineRunsTheStopHook) {
  auto s = std::make_shared<FakeStatement>();
  auto outcome = block_on(rt, [&]() -> asio::awaitable<std::optional<Result<int>>> {
    auto run = run_cancellable<int>("ds", run_statement(s, 1h), s->hook(), registry);
    co_return co_await runtime::with_deadline(std::move(run), 20ms);
  }());
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(eventually([&] { return s->stop_calls.load() == 1 && !s->running.load(); }));
  EXPECT_TRUE(eventually([&] { return registry.size() == 0; }));
  EXPECT_FALSE(cancel("ds"));
}

TEST(QueryCancellationRegistry, UnregisterRemovesOnlyItsOwnToken) {
  QueryCancellationRegistry r;
  auto a = r.register_run("x");
  auto b = r.register_run("x");
  EXPECT_EQ(*r.newest_run("x"), b);
  r.unregister_run("x", b);
  EXPECT_EQ(*r.newest_run("x"), a);
  r.unregister_run("x", b);  // twice: nothing more
  r.unregister_run("y", a);  // another id: nothing
  EXPECT_EQ(r.run_count("x"), 1u);
  r.unregister_run("x", a);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(a.is_cancelled());
}

struct Harness {
  asio::io_context io;
  app::NullEventEmitter events;
  app::AppServices services{io.get_executor(), &events};
  std::optional<app::Answer> answer;

  app::Answer call(nlohmann::json args) {
    answer.reset();
    app::deliver_call(app::Request{"cancel_datasource_query", app::Arguments(std::move(args)),
                                   app::ReplyChannel([this](app::Answer a) { answer = std::move(a); })},
                      services);
    io.run();
    io.restart();
    return *answer;
  }
};

TEST(CancelDatasourceQuery, AnswersWhetherARunWasSignalled) {
  log::ScopedCapture capture;
  Harness h;
  auto none = h.call({{"datasourceId", "src-1"}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "false");
  EXPECT_TRUE(capture.sink().contains("No in-flight query to cancel for datasource: src-1"));
  EXPECT_EQ(query_cancellations().size(), 0u);

  auto token = query_cancellations().register_run("src-1");
  auto hit = h.call({{"datasourceId", "src-1"}});
  EXPECT_EQ(hit.json, "true");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(capture.sink().contains("Cancelling query for datasource: src-1"));
  // The entry stays until its run unregisters.
  EXPECT_EQ(h.call({{"datasourceId", "src-1"}}).json, "true");
  query_cancellations().unregister_run("src-1", token);
  EXPECT_EQ(h.call({{"datasourceId", "src-1"}}).json, "false");

  auto bad = h.call({{"datasourceId", 5}});
  EXPECT_FALSE(bad.ok);
  auto missing = h.call(nlohmann::json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(query_cancellations().size(), 0u);
}

// A run behind a commit gate, on the process's registry: once the run has passed the gate's
// begin_commit, a cancel answers false, interrupts nothing, and the run's own answer stands, a
// failure too (a COMMIT whose answer was lost is not "cancelled"). Before it, a cancel answers
// true, interrupts the run, and the run answers "查询已取消".
TEST(CancelDatasourceQuery, ARunPastItsCommitIsNotCancelled) {
  Harness h;
  runtime::Runtime rt{2, 4};
  for (const bool committing : {true, false}) {
    SCOPED_TRACE(committing ? "past begin_commit" : "before it");
    auto gate = std::make_shared<CommitGate>();
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    gate->set_interrupt([interrupted, release] {
      *interrupted = true;
      *release = true;
    });
    if (committing) {
      ASSERT_TRUE(gate->begin_commit());
    }
    auto answer = std::make_shared<Answer>();
    auto work = [](std::shared_ptr<std::atomic<bool>> release) -> asio::awaitable<Result<int>> {
      auto call = [release]() -> Result<int> {
        while (!*release) std::this_thread::sleep_for(100us);
        return err("Lost connection to server during query");
      };
      co_return co_await runtime::run_blocking(std::move(call));
    };
    auto task = [](std::shared_ptr<CommitGate> gate, asio::awaitable<Result<int>> w,
                   std::shared_ptr<Answer> slot) -> asio::awaitable<void> {
      slot->set(co_await run_gated_cancellable<int>("gated", std::move(w), gate));
    };
    runtime::spawn(rt.executor(), task(gate, work(release), answer));
    ASSERT_TRUE(eventually([] { return query_cancellations().run_count("gated") == 1; }));
    EXPECT_EQ(h.call({{"datasourceId", "gated"}}).json, committing ? "false" : "true");
    EXPECT_EQ(interrupted->load(), !committing);
    *release = true;
    ASSERT_TRUE(eventually([&] { return answer->ready(); }));
    EXPECT_EQ(answer->get().error(), committing ? "Lost connection to server during query" : "查询已取消");
    EXPECT_TRUE(eventually([] { return query_cancellations().size() == 0; }));
  }
}

}  // namespace
}  // namespace vn::query
