/*
 * Checks the registry that tracks syncs through queued, running, paused and ended states. Each
 * call is a coroutine run to its end, and the entry is then read back to see status, flags and
 * times. Cancelling is a request kept beside the status, so several tests check the two apart. The
 * registry is shared by the whole process, which is why it is emptied before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "log/log.h"
#include "progress/progress.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"

namespace vn::sync {
namespace {

class Registry : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 2};
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt, std::move(op));
  }
  void SetUp() override { run(clear_sync_registry_for_tests()); }
  // Dereferences the lookup without a check, so it is for ids known to be present; tests of a
  // missing id read the registry directly.
  SyncProgress entry(const std::string& id) { return *run(read_sync_progress(id)); }
};

TEST_F(Registry, StatusAndFlagsMoveTogether) {
  run(queue_sync_progress("q", "Queued", "mysql"));
  auto q = entry("q");
  EXPECT_EQ(q.status, SyncStatus::queued);
  // The three flags follow the status: a queued entry can only be cancelled, and a paused one can
  // be resumed or cancelled but not paused again.
  EXPECT_EQ(std::tuple(q.can_pause, q.can_resume, q.can_cancel), std::tuple(false, false, true));
  EXPECT_EQ(q.datasource_name, "Queued");
  EXPECT_TRUE(run(is_sync_queued("q")));

  run(start_sync_progress("r", "Running", "redis"));
  EXPECT_TRUE(run(is_sync_in_progress("r")));
  EXPECT_TRUE(run(pause_sync_progress("r")));
  auto p = entry("r");
  EXPECT_EQ(p.status, SyncStatus::paused);
  EXPECT_EQ(std::tuple(p.can_pause, p.can_resume, p.can_cancel), std::tuple(false, true, true));
  EXPECT_FALSE(run(is_sync_in_progress("r"))) << "a paused sync is not in progress";
  EXPECT_FALSE(run(is_sync_queued("r")));
  EXPECT_FALSE(run(pause_sync_progress("r"))) << "a second pause";
  EXPECT_FALSE(run(pause_sync_progress("q"))) << "a queued entry cannot pause";
  EXPECT_TRUE(run(resume_sync_progress("r")));
  EXPECT_FALSE(run(resume_sync_progress("r"))) << "resume only from paused";
  EXPECT_EQ(entry("r").status, SyncStatus::in_progress);
}

// Five entries in four statuses. The failed one is still counted in the full list, so an ending
// alone does not remove an entry.
TEST_F(Registry, RunningIdsLeaveOutEveryOtherStatus) {
  run(start_sync_progress("a", "A", "mysql"));
  run(start_sync_progress("b", "B", "mysql"));
  run(start_sync_progress("paused", "P", "mysql"));
  run(pause_sync_progress("paused"));
  run(queue_sync_progress("queued", "Q", "mysql"));
  run(start_sync_progress("failed", "F", "mysql"));
  run(fail_sync_progress("failed", "boom"));
  auto ids = run(list_running_sync_ids());
  // The list's order is not relied on.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run(list_queued_sync_ids()), std::vector<std::string>{"queued"});
  EXPECT_EQ(run(list_all_sync_progress()).size(), 5u);
}

TEST_F(Registry, CancelSetsTheRequestButKeepsTheStatus) {
  run(queue_sync_progress("q", "Q", "mysql"));
  // The call returns true because the request was accepted. The entry stays queued, and the
  // request is seen through `is_sync_cancelled`.
  EXPECT_TRUE(run(cancel_sync_progress("q")));
  EXPECT_EQ(entry("q").status, SyncStatus::queued);
  EXPECT_TRUE(run(is_sync_cancelled("q")));

  run(start_sync_progress("p", "P", "mysql"));
  run(pause_sync_progress("p"));
  // Taken before the cancel, so the check below shows that a signal handed out earlier is the one
  // that gets woken.
  auto signal = run(get_cancel_signal("p"));
  ASSERT_TRUE(signal);
  EXPECT_TRUE(run(cancel_sync_progress("p")));
  EXPECT_EQ(entry("p").status, SyncStatus::paused);
  EXPECT_TRUE(signal->pending()) << "a cancel with nobody waiting stays pending";
  run(signal->wait());
  EXPECT_FALSE(signal->pending()) << "one pending wake-up, consumed by one wait";

  // A completed sync and an unknown id both refuse the request with false.
  run(start_sync_progress("done", "D", "mysql"));
  run(complete_sync_progress("done"));
  EXPECT_FALSE(run(cancel_sync_progress("done")));
  EXPECT_FALSE(run(cancel_sync_progress("missing")));
}

TEST_F(Registry, StartReplacesAnEntryAndDropsOldRequests) {
  run(queue_sync_progress("x", "X", "mysql"));
  run(cancel_sync_progress("x"));
  // Gives the old entry a count that must not survive; with the cancel request above, both have to
  // be gone after the start.
  run(update_sync_progress("x", [](SyncProgress& p) { p.tables_synced = 7; }));
  run(start_sync_progress("x", "X", "mysql"));
  auto e = entry("x");
  EXPECT_EQ(e.status, SyncStatus::in_progress);
  EXPECT_EQ(e.tables_synced, 0u);
  EXPECT_FALSE(run(is_sync_cancelled("x")));
}

TEST_F(Registry, EndingsAndRemoval) {
  run(start_sync_progress("f", "F", "mysql"));
  // A paused sync can fail directly, without being resumed first.
  run(pause_sync_progress("f"));
  run(fail_sync_progress("f", "lost"));
  auto f = entry("f");
  EXPECT_EQ(f.status, SyncStatus::failed);
  EXPECT_EQ(f.error_message, "lost");
  EXPECT_EQ(std::tuple(f.can_pause, f.can_resume, f.can_cancel), std::tuple(false, false, false));
  // Failing sets the error text but no end time, whereas marking as cancelled below fills in both
  // end time and duration.
  EXPECT_EQ(f.end_time, std::nullopt);

  run(start_sync_progress("c", "C", "mysql"));
  run(mark_sync_cancelled("c"));
  auto c = entry("c");
  EXPECT_EQ(c.status, SyncStatus::cancelled);
  EXPECT_EQ(c.error_message, "用户取消");
  EXPECT_TRUE(c.end_time && c.duration_ms);

  // Failing or removing an unknown id does nothing, and neither call may create an entry.
  run(fail_sync_progress("missing", "x"));
  run(remove_sync_progress("missing"));
  run(remove_sync_progress("c"));
  EXPECT_EQ(run(read_sync_progress("c")), std::nullopt);
  EXPECT_FALSE(run(is_sync_cancelled("c")));
}

TEST_F(Registry, CancelAllRunningTouchesOnlySyncsInProgress) {
  log::ScopedCapture capture(log::Level::info);
  run(start_sync_progress("a", "A", "mysql"));
  run(queue_sync_progress("q", "Q", "mysql"));
  run(cancel_all_running_syncs());
  EXPECT_TRUE(run(is_sync_cancelled("a")));
  // The queued sync gets no request and, as checked below, no log line either.
  EXPECT_FALSE(run(is_sync_cancelled("q")));
  EXPECT_TRUE(capture.sink().contains("[Scheduler] Cancelled sync for a"));
  EXPECT_FALSE(capture.sink().contains("for q"));
}

TEST_F(Registry, WakeSignalReleasesAWaitingTask) {
  WakeSignal signal;
  // The signal is passed as a parameter and not captured: a coroutine keeps its parameters, while
  // captures would go with the temporary lambda. Waking one copy must release a wait on another.
  auto woke = run([](WakeSignal s) -> asio::awaitable<bool> {
    runtime::spawn(co_await asio::this_coro::executor, [](WakeSignal s2) -> asio::awaitable<void> {
      // The delay lets the wait begin before the wake-up comes. The 10 second deadline keeps a
      // lost wake-up from hanging the test.
      co_await runtime::sleep_for(std::chrono::milliseconds(20));
      s2.wake();
    }(s));
    co_return co_await runtime::with_deadline(s.wait(), std::chrono::seconds(10));
  }(signal));
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace vn::sync
