/*
 * Runs catalogue walks, the batch writer and the progress controls against the fixture's database,
 * with hand-made listings in place of a real server. A walk takes its databases and objects from
 * callbacks, writes rows in batches and reports through a progress entry found by datasource id.
 * Pause, resume and cancel go through that same entry, so a test can steer a walk running on
 * another thread knowing just the id "s". A test normally starts the progress entry, then builds
 * the run, then walks. What is checked afterwards is the stored rows, the progress entry, the
 * returned message or error, the log and the emitted events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "fixture.h"
#include "log/log.h"
#include "progress/progress.h"
#include "progress/progress.h"
#include "runtime/timer.h"
#include "sync/walk.h"

namespace vn::sync::testing {
namespace {

using namespace std::chrono_literals;
using registry::testing::RegistryFixture;
using registry::testing::take;

// Gives the tests a datasource "s", a run bound to it and a ready-made walk. The progress entries
// live outside the fixture object and the tests reuse the id "s", so the registry is cleared both
// before and after each test.
class WalkTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    run(clear_sync_registry_for_tests());
    // The runs write metadata under datasource id 's', so that datasource is put in place first. A
    // failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('s', 's', 'mysql', 'h', 1)"));
  }
  void TearDown() override {
    run(clear_sync_registry_for_tests());
    RegistryFixture::TearDown();
  }

  // The cancel signal is looked up once, here, so the run holds what the registry had at this
  // moment. Call it after start_sync_progress when the run should carry that start's signal; tests
  // that restart after a cancel build a new run for this reason.
  connect::SyncRun make_run() {
    connect::SyncRun r;
    r.datasource_id = "s";
    r.datasource_name = "s";
    r.datasource_type = "mysql";
    r.batch_id = "batch-1";
    r.pool = pool_;
    if (auto signal = run(get_cancel_signal("s"))) r.cancel_signal = *signal;
    // Captures the fixture, so a run must not emit after the test object is gone. An event is
    // stored as its name, a space and the payload, which is the form the throttling test matches
    // on.
    r.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(event) + " " + payload);
    };
    return r;
  }

  std::size_t event_count() {
    std::lock_guard lock(events_mutex_);
    return events_.size();
  }

  // A walk over `tables` tables per listed database (database names as given).
  static CatalogueWalk walk_of(std::vector<std::string> databases, int tables) {
    CatalogueWalk w;
    w.log_target = "test::walk";
    w.start_log = "Test sync_metadata: datasource_id=s";
    // The list is captured by value, so the caller's vector may go away. The captures belong to
    // the lambda object and not to the coroutine's own frame, so the walk holding the lambda has
    // to live until the listing finishes.
    w.list_databases = [databases]() -> asio::awaitable<Result<std::vector<std::string>>> {
      co_return databases;
    };
    // Filters by name after listing: {"mysql", "app", "empty", "sys"} leaves "app" and "empty".
    w.keep_database = [](const std::string& name) { return name != "mysql" && name != "sys"; };
    w.list_objects = [tables](std::string) -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
      std::vector<CatalogueObject> out;
      // Odd indexes become views: three objects are t0 table, t1 view and t2 table.
      for (int i = 0; i < tables; ++i) out.push_back({"t" + std::to_string(i), i % 2 ? "view" : "table", ""});
      co_return out;
    };
    w.completion_log = [](const WalkCounts& c) {
      // objects_below leaves out the database rows themselves; two databases holding 1000 objects
      // give "done 2 1000".
      return fmt::format("done {} {}", c.databases, c.objects_below);
    };
    w.completion_message = [](const WalkCounts& c) {
      return fmt::format("同步完成：{} 个数据库，{} 张表", c.databases, c.objects_below);
    };
    return w;
  }

  // Guards events_, because emit may run on a std::async thread while the test thread reads the
  // list.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(WalkTest, WritesBatchesOfFiveHundredWithParentsFirstAndSumsTotals) {
  run(start_sync_progress("s", "s", "mysql"));
  auto r = make_run();
  // The run's clock stands still: however slow the machine, no throttled emit is due.
  const auto start = std::chrono::steady_clock::now();
  r.last_emit = std::make_shared<connect::SyncEmitClock>([start] { return start; });
  vn::log::ScopedCapture capture;
  auto walk = walk_of({"mysql", "app", "empty", "sys"}, 1000);
  // Replaces the default listing so that "empty" has no objects and exactly one of the 1000 in
  // "app", the last, is a view.
  walk.list_objects = [](std::string db) -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
    std::vector<CatalogueObject> out;
    if (db == "app") {
      for (int i = 0; i < 1000; ++i) out.push_back({"t" + std::to_string(i), i < 999 ? "table" : "view", ""});
    }
    co_return out;
  };
  auto summary = run(walk_catalogue(r, std::move(walk)));
  ASSERT_TRUE(summary) << summary.error();
  // Databases count as objects too: 2 databases plus 1000 tables and views.
  EXPECT_EQ(summary->object_count, 1002u);
  EXPECT_EQ(summary->message, "同步完成：2 个数据库，1000 张表");
  // One transaction per batch, each with one timestamp: 500 (the database row and 499 tables),
  // 500, then the last two rows (the final table and the empty database).
  auto sizes = take(
      pool_->fetch_all("SELECT COUNT(*) AS n FROM metadata_objects GROUP BY created_at ORDER BY MIN(rowid)"));
  // Grouping by created_at recovers the batches, since the rows of one batch share a timestamp,
  // and MIN(rowid) puts the groups in insertion order. 1002 rows split into 500, 500 and 2.
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(take(sizes[0].int64("n")), 500);
  EXPECT_EQ(take(sizes[1].int64("n")), 500);
  EXPECT_EQ(take(sizes[2].int64("n")), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM metadata_objects WHERE sync_batch_id = 'batch-1' AND datasource_id = 's'"),
      1002);
  EXPECT_EQ(column("SELECT path FROM metadata_objects WHERE name = 't5'"), "app.t5");
  // Joins children to their parent row, so it proves that parent_id holds the id of the "app" row
  // and that the database itself has no parent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects t JOIN metadata_objects d ON t.parent_id = d.id "
                  "WHERE d.name = 'app' AND d.type = 'database' AND d.parent_id IS NULL"),
            1000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE type = 'view'"), 1);
  auto entry = run(read_sync_progress("s"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->total_databases, 2u);
  EXPECT_EQ(entry->total_tables, 1000u);
  EXPECT_EQ(entry->databases_synced, 2u);
  EXPECT_EQ(entry->tables_synced, 1000u);
  // After the walk the table is cleared, while the database stays at the last one visited, even
  // though it had no objects.
  EXPECT_FALSE(entry->current_table);
  EXPECT_EQ(entry->current_database, "empty");
  // The log counts databases before the filter (4), while the completion line counts those kept
  // (2).
  EXPECT_TRUE(capture.sink().contains("Found 4 databases"));
  EXPECT_TRUE(capture.sink().contains("Found 1000 tables in database app"));
  EXPECT_TRUE(capture.sink().contains("done 2 1000"));
  EXPECT_EQ(event_count(), 1u) << "no 500 ms passed on the run's clock: only the final emit is sent";
}

TEST_F(WalkTest, OnlySystemDatabasesAndFailuresAndFlatWalk) {
  run(start_sync_progress("s", "s", "mysql"));
  auto r = make_run();
  // Every listed database is filtered out, which is a success with zero counts and not an error.
  auto summary = run(walk_catalogue(r, walk_of({"mysql", "sys"}, 3)));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->object_count, 0u);
  EXPECT_EQ(summary->message, "同步完成：0 个数据库，0 张表");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 0);

  // A value returned by not_ready ends the walk with that text as its error.
  auto not_ready = walk_of({"a"}, 1);
  not_ready.not_ready = [] { return std::optional<std::string>("Not connected to database"); };
  EXPECT_EQ(run(walk_catalogue(r, std::move(not_ready))).error(), "Not connected to database");

  // A listing failure ends the whole walk; rows already written stay for the clean-up.
  auto failing = walk_of({"a", "b", "c"}, 600);
  failing.list_objects = [](std::string db) -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
    if (db == "b") co_return err("Failed to get tables for b: gone");
    co_return std::vector<CatalogueObject>(600, CatalogueObject{"t", "table", ""});
  };
  // Names repeat; ids do not, so the rows still go in.
  EXPECT_EQ(run(walk_catalogue(r, std::move(failing))).error(), "Failed to get tables for b: gone");
  // Database "a" yields 601 rows, its own and 600 tables. One full batch of 500 was committed
  // before "b" failed; the other 101 were still unwritten and are dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 500);

  // A flat walk has no database level: its rows have no parent and their path is the bare name.
  FlatCatalogueWalk flat;
  flat.log_target = "test::walk";
  flat.list_objects = []() -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
    co_return std::vector<CatalogueObject>(250, CatalogueObject{"q", "rabbitmq_queue", ""});
  };
  flat.completion_message = [](const WalkCounts& c) {
    return fmt::format("{} queues", c.of_type("rabbitmq_queue"));
  };
  // A new batch id tells these rows apart from the 500 that the failed walk left under "batch-1".
  r.batch_id = "batch-2";
  auto flat_summary = run(walk_flat_catalogue(r, std::move(flat)));
  ASSERT_TRUE(flat_summary);
  EXPECT_EQ(flat_summary->message, "250 queues");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM metadata_objects WHERE sync_batch_id = 'batch-2' AND parent_id IS NULL "
            "AND path = 'q'"),
      250);
  // The entry is the one the earlier walks used, so these values show that the flat walk sets the
  // totals and the current database for itself.
  auto entry = run(read_sync_progress("s"));
  EXPECT_EQ(entry->total_databases, 0u);
  EXPECT_EQ(entry->total_tables, 250u);
  EXPECT_EQ(entry->current_database, "");
}

TEST_F(WalkTest, CancelEndsAListingAtOnceAndAPausedWalkWaitsForResume) {
  run(start_sync_progress("s", "s", "mysql"));
  auto r = make_run();
  // A listing that never ends on its own: the cancel ends the walk without waiting for it.
  auto hanging = walk_of({"a"}, 1);
  // Atomic because the walk's thread sets it and the test thread polls it. It is declared before
  // the future, whose destructor waits for the task, so the reference stays valid while the task
  // runs.
  std::atomic<bool> listing{false};
  hanging.list_objects = [&listing](std::string) -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
    listing = true;
    co_await runtime::sleep_for(1h);
    co_return std::vector<CatalogueObject>{};
  };
  auto walking = std::async(std::launch::async, [&] { return run(walk_catalogue(r, std::move(hanging))); });
  // Cancelled once the listing is under way.
  for (int i = 0; i < 1000 && !listing.load(); ++i) std::this_thread::sleep_for(10ms);
  // The polling gives up after 1000 rounds of 10 ms, about 10 seconds, so a listing that never
  // starts fails here rather than looping forever.
  EXPECT_TRUE(listing.load());
  EXPECT_TRUE(run(cancel_sync_progress("s")));
  // Ten seconds is far below the listing's one-hour sleep, so finishing in time shows that the
  // walk abandoned the listing.
  ASSERT_EQ(walking.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(walking.get().error(), kSyncCancelled);

  // Paused before the walk's next check: it stops at that unit, goes on after the resume.
  run(start_sync_progress("s", "s", "mysql"));
  // The old run belongs to the cancelled start, so a new one is built after the restart.
  r = make_run();
  std::atomic<int> listed{0};
  auto walk = walk_of({"a", "b"}, 2);
  walk.list_objects = [&listed](std::string) -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
    ++listed;
    co_return std::vector<CatalogueObject>(2, CatalogueObject{"t", "table", ""});
  };
  // Paused before the walk is launched, so there is no race: its first check already finds the
  // pause, and no database gets listed.
  EXPECT_TRUE(run(pause_sync_progress("s")));
  auto paused = std::async(std::launch::async, [&] { return run(walk_catalogue(r, std::move(walk))); });
  // A timeout is the wanted result: the walk must still be waiting.
  EXPECT_EQ(paused.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(listed.load(), 0);
  EXPECT_TRUE(run(resume_sync_progress("s")));
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);
  auto summary = paused.get();
  ASSERT_TRUE(summary) << summary.error();
  // 2 databases plus 2 tables in each of them.
  EXPECT_EQ(summary->object_count, 6u);

  // Paused while a database is listed: the walk stops before that database's first table, with
  // the entry where the walk stands, and counts each table once after the resume.
  run(start_sync_progress("s", "s", "mysql"));
  r = make_run();
  auto pausing = walk_of({"a"}, 3);
  pausing.list_objects = [](std::string) -> asio::awaitable<Result<std::vector<CatalogueObject>>> {
    // Pausing from inside the listing fixes the moment exactly: the run is paused before the walk
    // receives the three tables.
    co_await pause_sync_progress("s");
    co_return std::vector<CatalogueObject>(3, CatalogueObject{"t", "table", ""});
  };
  auto inner = std::async(std::launch::async, [&] { return run(walk_catalogue(r, std::move(pausing))); });
  // The entry is looked at once the listing has paused the run: from then on the walk waits at
  // its next check, before the database's first table.
  auto is_paused = [&] {
    // The entry may be absent, so it is tested before its status is read.
    auto e = run(read_sync_progress("s"));
    return e && e->status == SyncStatus::paused;
  };
  for (int i = 0; i < 1000 && !is_paused(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(is_paused());
  EXPECT_EQ(inner.wait_for(200ms), std::future_status::timeout);
  auto held = run(read_sync_progress("s"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->current_database, "a");
  EXPECT_FALSE(held->current_table);
  EXPECT_EQ(held->tables_synced, 0u);
  EXPECT_TRUE(run(resume_sync_progress("s")));
  ASSERT_EQ(inner.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(inner.get());
  // 3 and not 6: the wait at the pause did not make the walk count the tables again.
  EXPECT_EQ(run(read_sync_progress("s"))->tables_synced, 3u);

  // Cancelled while paused: the waiting check wakes and answers false.
  run(start_sync_progress("s", "s", "mysql"));
  EXPECT_TRUE(run(pause_sync_progress("s")));
  auto check = std::async(std::launch::async, [&] { return run(check_sync_control(r)); });
  EXPECT_EQ(check.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(run(cancel_sync_progress("s")));
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(check.get());
}

// Covers the two forms of the check. check_sync_control waits out a pause, while
// try_check_sync_control_now answers at once with true to go on, false when cancelled or without
// an entry, and no value while paused.
TEST_F(WalkTest, ControlCheckCases) {
  auto r = make_run();
  EXPECT_FALSE(run(check_sync_control(r))) << "no control entry";
  // The result is an optional compared with false; an empty optional is not equal to false, so
  // this also rules out the "paused" answer.
  EXPECT_EQ(try_check_sync_control_now("s"), false);
  run(start_sync_progress("s", "s", "mysql"));
  EXPECT_TRUE(run(check_sync_control(r)));
  EXPECT_EQ(try_check_sync_control_now("s"), true);
  // Paused: no answer without the wait; cancelled while paused: false at once.
  EXPECT_TRUE(run(pause_sync_progress("s")));
  EXPECT_EQ(try_check_sync_control_now("s"), std::nullopt);
  EXPECT_TRUE(run(cancel_sync_progress("s")));
  EXPECT_EQ(try_check_sync_control_now("s"), false);
  run(start_sync_progress("s", "s", "mysql"));
  // Pause and resume both before the check: true without waiting.
  EXPECT_TRUE(run(pause_sync_progress("s")));
  EXPECT_TRUE(run(resume_sync_progress("s")));
  EXPECT_TRUE(run(check_sync_control(r)));
  // A cancel whose wake-up went to another wait is still seen by the check and the cancel wait.
  EXPECT_TRUE(run(cancel_sync_progress("s")));
  // The signal is fetched after the cancel, and its wait has to return all the same; otherwise the
  // test would hang on the next line.
  auto signal = run(get_cancel_signal("s"));
  run(signal->wait());
  EXPECT_FALSE(run(check_sync_control(r)));
  // The operation would give 1 after an hour; the cancel already on record makes until_cancelled
  // return the error instead.
  EXPECT_EQ(run(until_cancelled(r,
                                []() -> asio::awaitable<Result<int>> {
                                  co_await runtime::sleep_for(1h);
                                  co_return 1;
                                }()))
                .error(),
            kSyncCancelled);
}

TEST_F(WalkTest, WriterAttemptsPermitAndCancel) {
  run(start_sync_progress("s", "s", "mysql"));
  auto r = make_run();
  {
    // Another writer holds the permit: an empty list still succeeds at once; a cancel ends the
    // wait of a real one with nothing written.
    auto held = sync_write_semaphore().try_acquire();
    // The permit stays taken until the end of this block, so any write with rows in it has to
    // wait.
    ASSERT_TRUE(held);
    EXPECT_TRUE(run(write_metadata_batch(r, {})));
    auto waiting = std::async(std::launch::async, [&] {
      return run(
          write_metadata_batch(r, {MetadataObject{new_object_id(), "d", "database", "d", std::nullopt}}));
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(run(cancel_sync_progress("s")));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), kSyncCancelled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 0);
  }
  // The single permit is back: the block's holder released it and the cancelled writer kept none.
  EXPECT_EQ(sync_write_semaphore().available(), 1u);

  // A primary-key clash fails all five attempts (pauses of 100 to 400 ms) and leaves no row.
  run(start_sync_progress("s", "s", "mysql"));
  r = make_run();
  // Two rows with one id: the second insert breaks the primary key, and the first must be rolled
  // back with it, hence the zero rows expected below.
  const std::string dup = new_object_id();
  std::vector<MetadataObject> rows{{dup, "a", "database", "a", std::nullopt},
                                   {dup, "b", "database", "b", std::nullopt}};
  const auto started = std::chrono::steady_clock::now();
  auto failed = run(write_metadata_batch(r, rows));
  ASSERT_FALSE(failed);
  // rfind with position 0 matches at the start alone, so this is a "begins with" test.
  EXPECT_EQ(failed.error().rfind("Failed to insert metadata object: ", 0), 0u) << failed.error();
  EXPECT_NE(failed.error().find("UNIQUE"), std::string::npos) << failed.error();
  // Five attempts have four pauses between them: 100 + 200 + 300 + 400 = 1000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 0);
  EXPECT_EQ(sync_write_semaphore().available(), 1u);

  // A parent earlier in the list is fine; a parent never written is a foreign-key failure.
  const std::string parent = new_object_id();
  EXPECT_TRUE(run(write_metadata_batch(
      r, {{parent, "p", "database", "p", std::nullopt}, {new_object_id(), "c", "table", "p.c", parent}})));
  // The table was empty before this write, so one distinct timestamp means that parent and child
  // went in as one batch.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM metadata_objects"), 1);
  auto orphan_writing = std::async(std::launch::async, [&] {
    return run(write_metadata_batch(r, {{new_object_id(), "x", "table", "x", std::string("missing")}}));
  });
  // The first attempt fails quickly and is followed by a 100 ms pause, the second by a 200 ms one,
  // so 150 ms falls inside the second pause. The writer then reports the cancel and not the
  // foreign-key error.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(run(cancel_sync_progress("s"))) << "a cancel during a pause ends the writer";
  ASSERT_EQ(orphan_writing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(orphan_writing.get().error(), kSyncCancelled);
}

TEST_F(WalkTest, ThrottledEmitsFollowTheRunClock) {
  run(start_sync_progress("s", "s", "mysql"));
  auto r = make_run();
  // Microseconds on a hand-driven clock. It is shared with the lambda, so moving it here moves the
  // run's time without sleeping.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  r.last_emit = std::make_shared<connect::SyncEmitClock>(
      [now] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(now->load())); });
  run(emit_sync_progress_throttled(r));
  now->store(300'000);
  run(emit_sync_progress_throttled(r));
  EXPECT_EQ(event_count(), 0u);
  // 600 ms from the start is past the 500 ms window, so this is the first emit to go out; the
  // calls at 0 and 300 ms were dropped.
  now->store(600'000);
  run(emit_sync_progress_throttled(r));
  EXPECT_EQ(event_count(), 1u);
  now->store(1'099'900);  // 499.9 ms later
  run(emit_sync_progress_throttled(r));
  EXPECT_EQ(event_count(), 1u);
  run(emit_sync_progress_now(r));
  // 1500 ms is 900 ms after the throttled emit but just 400.1 ms after the immediate one, so
  // nothing is sent.
  now->store(1'500'000);
  run(emit_sync_progress_throttled(r));
  EXPECT_EQ(event_count(), 2u) << "the immediate emit restarts the window";
  {
    // Locked in its own block because event_count() takes the same non-recursive mutex again
    // further down.
    std::lock_guard lock(events_mutex_);
    EXPECT_EQ(events_.front().rfind("sync-progress {\"datasource_id\":\"s\"", 0), 0u) << events_.front();
  }
  run(remove_sync_progress("s"));
  run(emit_sync_progress_now(r));
  EXPECT_EQ(event_count(), 2u) << "no entry, nothing sent";
}

TEST_F(WalkTest, SettersChangeOnlyExistingEntries) {
  // Setting a value for an unknown id is silently ignored and must not create an entry.
  run(set_sync_totals("nobody", 1, 2));
  EXPECT_FALSE(run(read_sync_progress("nobody")));
  run(start_sync_progress("s", "s", "mysql"));
  run(set_current_table("s", "db", "t"));
  // Changing the database also clears the current table, even when the new name is empty.
  run(set_current_database("s", ""));
  auto e = run(read_sync_progress("s"));
  EXPECT_EQ(e->current_database, "");
  EXPECT_FALSE(e->current_table);
  // 4294967295 is the largest 32-bit unsigned value, so the increment after it has no room to
  // count up. Finishing the database with 3 must still leave 3 as the count.
  run(set_tables_synced("s", 4294967295u));
  run(increment_tables_synced("s"));
  run(finish_database_progress("s", 3));
  e = run(read_sync_progress("s"));
  EXPECT_EQ(e->tables_synced, 3u);
  EXPECT_EQ(e->databases_synced, 1u);
  // Finishing a database does not finish the sync: the status stays in progress.
  EXPECT_EQ(e->status, SyncStatus::in_progress);
}

}  // namespace
}  // namespace vn::sync::testing
