/*
 * Runs manual, first, queued and restored syncs, the orphan clean-up and the health pass against a
 * test database, with scripted connectors in place of real servers. A test fills the shared script
 * and starts a run; the connector the factory then builds follows the script on the runtime's
 * threads. The run goes on after the starting call has returned, so the test polls the worker
 * permits, the progress entry or the queue table before it reads the rows, logs and events left
 * behind. Permits, progress entries and the proxy address outlive one test, so the fixture resets
 * or waits for them at both ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "connect/connector.h"
#include "fixture.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "progress/progress.h"
#include "registry/store.h"
#include "runtime/timer.h"
#include "sync/health.h"
#include "sync/scheduler.h"
#include "sync/synchronizer.h"
#include "sync/walk.h"
#include "text/time.h"

namespace vn::sync::testing {
namespace {

using namespace std::chrono_literals;
using registry::testing::RegistryFixture;
using registry::testing::take;

// What the fake kind does, shared by the test and every connector it makes.
struct Script {
  // Counts constructions of the "fake" kind, failed ones included, and its old value is the index
  // into construct_errors. A test that sets it back to 0 plays that list from the start again.
  std::atomic<int> constructed{0};
  // Works the same way for sync_errors, but moves only when a connector was built and its sync
  // began.
  std::atomic<int> synced{0};
  std::vector<std::string> construct_errors;        // per construction, "" = success
  std::vector<std::string> sync_errors;             // per sync, "" = success
  std::vector<std::optional<std::string>> proxies;  // what each construction was given
  // Atomic because the test flips it while a run on another thread reads it in its loop.
  std::atomic<bool> hold{false};                    // a sync waits at control checks until cancelled
  std::atomic<int> probes_in_flight{0};             // of the "counted" kind
  // The highest value probes_in_flight has reached, which is what the bound on parallel probes is
  // checked against.
  std::atomic<int> most_probes_in_flight{0};
  int rows = 3;
  std::function<void()> during_first_sync;  // what happens elsewhere while the first sync runs
  // Guards the error lists and the proxies where connectors touch them. Tests fill the lists
  // without it, at moments when no run is going.
  std::mutex mutex;
};

class FakeConnector : public connect::DataSourceConnector {
 public:
  explicit FakeConnector(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<Result<bool>> test_connection() const override { co_return true; }
  asio::awaitable<Result<std::string>> get_version() const override { co_return std::string("1"); }
  records::VersionCompatibility check_version_compatibility(std::string_view) const override {
    return records::VersionCompatibility::unknown;
  }
  // Writes its rows first and fails, holds or succeeds after that, so a failed or cancelled run
  // leaves rows of its unfinished batch for the synchronizer to remove.
  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    const int n = script_->synced++;
    // Runs inside the first attempt, before any row is written and before its scripted error is
    // returned, so its change is in place when the synchronizer decides about a retry.
    if (n == 0 && script_->during_first_sync) script_->during_first_sync();
    std::vector<MetadataObject> rows;
    for (int i = 0; i < script_->rows; ++i)
      rows.push_back({new_object_id(), "t", "table", "t", std::nullopt});
    if (auto w = co_await write_metadata_batch(run, rows); !w) co_return Err{w.error()};
    // The total of 5 doubles as a signal: a test that reads it from the progress entry knows that
    // the rows are written and the hold loop comes next.
    co_await set_sync_totals(run.datasource_id, 1, 5);
    while (script_->hold) {
      // The only way out while hold stays set is a cancel. The text returned is the synchronizer's
      // own constant, which its cancel branch is tested with.
      if (!co_await check_sync_control(run)) co_return err(kSyncCancelled);
      co_await runtime::sleep_for(5ms);
    }
    std::string e;
    {
      std::lock_guard lock(script_->mutex);
      // An attempt past the end of the list succeeds. With one entry, attempt 0 gets that error
      // and attempt 1 finds no entry, so e stays empty.
      if (n < static_cast<int>(script_->sync_errors.size())) e = script_->sync_errors[n];
    }
    if (!e.empty()) co_return err(e);
    co_return connect::SyncSummary{"同步完成：fake", static_cast<std::uint32_t>(script_->rows)};
  }

 private:
  std::shared_ptr<Script> script_;
};

class SynchronizerTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    // Progress entries and the proxy address are not members of the fixture, so leftovers of an
    // earlier test would otherwise show up here.
    run(clear_sync_registry_for_tests());
    run(net::write_socks5_proxy_addr(std::nullopt));
    // A local copy lets the connector lambdas own the script themselves, so a detached run does
    // not reach it through the fixture.
    auto script = script_;
    ctx_.connectors = std::make_shared<connect::ConnectorFactory>([script, this] {
      connect::ConnectorRegistry table;
      table["fake"] =
          [script](connect::ConnectionConfig config) -> asio::awaitable<Result<connect::ConnectorBox>> {
        const int n = script->constructed++;
        std::string e;
        {
          std::lock_guard lock(script->mutex);
          // Recorded before the scripted error is looked up, so a construction that fails still
          // shows which mode it was tried in.
          script->proxies.push_back(config.socks5_proxy);
          if (n < static_cast<int>(script->construct_errors.size())) e = script->construct_errors[n];
        }
        if (!e.empty()) co_return err(e);
        co_return connect::ConnectorBox(std::make_unique<FakeConnector>(script));
      };
      // Counts the probes in flight while each takes a short while.
      table["counted"] = [script](connect::ConnectionConfig) -> asio::awaitable<Result<connect::ConnectorBox>> {
        const int now = ++script->probes_in_flight;
        // Raises the maximum without a lock. With now = 3 and seen = 2 the exchange stores 3; if
        // another probe stored 4 first, the exchange fails, seen becomes 4 and the loop ends with
        // the higher value kept. A weak exchange may also fail for no reason, which only costs one
        // more round.
        for (int seen = script->most_probes_in_flight; seen < now;) {
          if (script->most_probes_in_flight.compare_exchange_weak(seen, now)) break;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(5));
        --script->probes_in_flight;
        // Building this kind always fails, so each of its sources ends a health pass with the
        // status "error".
        co_return err("refused");
      };
      // A probe during which the user's own test of the source stores "connected".
      table["tested-meanwhile"] =
          [this](connect::ConnectionConfig) -> asio::awaitable<Result<connect::ConnectorBox>> {
        (void)pool_->execute(
            "UPDATE datasources SET status = 'connected', last_health_check_time = ? WHERE id = 'u'",
            {text::rfc3339_utc_now()});
        co_return err("refused");
      };
      // Sleeps far longer than any limit the tests give, so only the health pass's own time limit
      // can end this probe.
      table["silent"] = [](connect::ConnectionConfig) -> asio::awaitable<Result<connect::ConnectorBox>> {
        co_await runtime::sleep_for(std::chrono::hours(1));
        co_return err("never");
      };
      return table;
    });
    // Comes after the connector factory is set, as the services take over the context as it stands
    // at this moment.
    services_.ctx = ctx_;
    // Called from runtime threads, hence the lock. An event is kept as its name, a space and its
    // payload, so a test can match the start of the text for the name.
    services_.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(event) + " " + payload);
    };
    source("s", "fake");
  }
  void TearDown() override {
    // Frees runs still in the hold loop, otherwise their permits would not come back. The wait
    // below is bounded at 500 × 10 ms = 5 s, so a stuck run delays the end but cannot block it.
    script_->hold = false;
    // Let detached runs finish before the database goes.
    for (int i = 0; i < 500 && sync_worker_semaphore().available() != 3; ++i)
      std::this_thread::sleep_for(10ms);
    run(clear_sync_registry_for_tests());
    run(net::write_socks5_proxy_addr(std::nullopt));
    RegistryFixture::TearDown();
  }
  void source(const std::string& id, const std::string& type) {
    // The id serves as the name too. The message 'old' is a marker that shows later whether a run
    // overwrote the stored message.
    ASSERT_TRUE(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, last_sync_message) VALUES (?, "
                       "?, ?, 'h', 1, 'old')",
                       {id, id, type}));
  }
  // Waits until the source's run has ended (its worker permit back and no live entry).
  void wait_idle() {
    // Gives up after 1000 × 10 ms = 10 s and fails the test.
    for (int i = 0; i < 1000; ++i) {
      // Looks at source "s" only, so tests with other sources poll their entries or the permits
      // themselves.
      auto e = run(read_sync_progress("s"));
      // Both conditions are needed: the permit can still be out when the entry has ended. A queued
      // entry does not count as live here, so a test of the queue must also wait for the
      // sync_queue row to go.
      if (sync_worker_semaphore().available() == 3 &&
          (!e || (e->status != SyncStatus::in_progress && e->status != SyncStatus::paused))) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the run did not end";
  }
  std::string last_event() {
    std::lock_guard lock(events_mutex_);
    return events_.empty() ? "" : events_.back();
  }
  records::SyncMetadataResult start(const std::string& id = "s", const std::string& kind = "fake",
                                    bool full = false) {
    // For starts whose call itself works; a refusal is such a reply, with success false. A test
    // that expects the call to return an error uses start_manual_sync directly.
    return take(run(start_manual_sync(services_, id, id, kind, full)));
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  SyncServices services_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// Follows two successful runs. The first must replace the rows of the earlier batch and leave the
// retry counter alone, the second, a full one, must reset that counter.
TEST_F(SynchronizerTest, SuccessSwapsInTheNewBatchAndRecordsTheRun) {
  // Rows of an earlier complete batch and of no batch at all: both go once the new one is in.
  ASSERT_TRUE(
      pool_->execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
                     "VALUES ('o1', 's', 'x', 'table', 'x', 'old'), ('o2', 's', 'y', 'table', 'y', NULL)"));
  // The counter starts at 2 so that "left alone" and "reset to 0" can be told apart.
  ASSERT_TRUE(pool_->execute(
      "UPDATE datasources SET sync_batch_id = 'old', auto_sync_retry_attempt = 2 WHERE id = 's'"));
  auto reply = start();
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "同步已开始");
  // The reply is given when the run starts, before anything is counted; the real number is read
  // from sync_logs after the wait.
  EXPECT_EQ(reply.object_count, 0u);
  wait_idle();
  const std::string batch = column("SELECT sync_batch_id FROM datasources WHERE id = 's'");
  EXPECT_NE(batch, "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 3);
  EXPECT_EQ(column("SELECT COUNT(*) FROM metadata_objects WHERE sync_batch_id = ?", {batch}), "3");
  EXPECT_EQ(column("SELECT status || ' ' || object_count FROM sync_logs"), "success 3");
  EXPECT_EQ(column("SELECT last_sync_status || ' ' || last_sync_message FROM datasources"),
            "success 同步完成：fake");
  EXPECT_EQ(column("SELECT auto_sync_retry_attempt FROM datasources"), "2")
      << "a command's start is no full sync";
  auto entry = run(read_sync_progress("s"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, SyncStatus::completed);
  EXPECT_NE(last_event().find("\"status\":\"completed\""), std::string::npos) << last_event();

  // A full sync resets the retry counter and sets the last full sync time.
  EXPECT_TRUE(start("s", "fake", true).success);
  wait_idle();
  EXPECT_EQ(column("SELECT auto_sync_retry_attempt FROM datasources"), "0");
  EXPECT_NE(column("SELECT last_full_sync_time FROM datasources"), "<null>");
  // Still 3 and not 6: the second run's batch took the place of the first one's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 3);
}

// Ends runs in three ways: a failed login, a cancel while paused, and a kind with no connector.
// After each one the progress entry must be gone, and the first two must leave the old row as the
// only one.
TEST_F(SynchronizerTest, FailureAndCancelKeepTheOldBatchAndEndTheEntry) {
  ASSERT_TRUE(
      pool_->execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
                     "VALUES ('o1', 's', 'x', 'table', 'x', 'old')"));
  // Used up by the first sync. The held run later in this test is sync number 1, past the list's
  // end, so only the cancel ends it.
  script_->sync_errors = {"Access denied for user 'x'"};
  EXPECT_TRUE(start().success);
  wait_idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 1) << "the run's own rows went, the old stay";
  EXPECT_EQ(column("SELECT status || ' ' || error_message FROM sync_logs"),
            "failed Access denied for user 'x'");
  // A failure changes the status but leaves the stored message, whereas the cancel below writes
  // its own text there.
  EXPECT_EQ(column("SELECT last_sync_status || ' ' || last_sync_message FROM datasources"), "failed old");
  EXPECT_FALSE(run(read_sync_progress("s")));
  EXPECT_NE(last_event().find("\"status\":\"failed\""), std::string::npos);
  EXPECT_EQ(script_->constructed.load(), 1) << "no retry for a login failure";

  // Held at a control check, then cancelled: the cancel branch.
  script_->hold = true;
  EXPECT_TRUE(start().success);
  EXPECT_EQ(start().message, "同步正在进行中");
  EXPECT_TRUE(run(pause_sync_progress("s")));
  EXPECT_EQ(start().message, "同步正在进行中") << "a paused run is never replaced";
  EXPECT_TRUE(run(cancel_sync_progress("s")));
  wait_idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 1);
  // Two logs exist by now, and the newest start time picks the cancelled run's.
  EXPECT_EQ(column("SELECT error_message FROM sync_logs ORDER BY start_time DESC LIMIT 1"), "用户取消");
  EXPECT_EQ(column("SELECT last_sync_message FROM datasources"), "用户取消");
  EXPECT_NE(last_event().find("\"status\":\"cancelled\""), std::string::npos);
  EXPECT_FALSE(run(read_sync_progress("s")));

  // A kind without a connector: the run ends failed, nothing stays in progress.
  source("u", "unknown");
  EXPECT_TRUE(start("u", "unknown").success);
  // wait_idle watches "s" only, so the end of this run is seen by its entry going away, within 5
  // s.
  for (int i = 0; i < 500 && run(read_sync_progress("u")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(run(read_sync_progress("u")));
  EXPECT_EQ(column("SELECT status || ' ' || error_message FROM sync_logs WHERE datasource_id = 'u'"),
            "failed 创建连接器失败: Unsupported datasource type: unknown");
}

// Plays three direct attempts that fail to connect, each followed by one retry through the proxy:
// a retry that works, a retry whose connector cannot be built, and a retry after the stored mode
// changed meanwhile.
TEST_F(SynchronizerTest, ConnectionFailureRetriesOnceInTheOtherModeWithACleanBatch) {
  run(net::write_socks5_proxy_addr(std::string("127.0.0.1:1")));
  // Only attempt 0 fails. The retry is attempt 1, finds no scripted error and completes.
  script_->sync_errors = {"Connection refused (os error 111)"};
  vn::log::ScopedCapture capture;
  EXPECT_TRUE(start().success);
  wait_idle();
  EXPECT_EQ(script_->constructed.load(), 2);
  {
    std::lock_guard lock(script_->mutex);
    ASSERT_EQ(script_->proxies.size(), 2u);
    // The source starts with no proxy, so the first construction gets no address and the second
    // gets the one stored above.
    EXPECT_FALSE(script_->proxies[0]);
    EXPECT_EQ(script_->proxies[1], "127.0.0.1:1");
  }
  EXPECT_EQ(column("SELECT use_proxy FROM datasources"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects"), 3)
      << "the first attempt's rows are not kept twice";
  EXPECT_TRUE(capture.sink().contains("trying proxy fallback: Connection refused"));
  EXPECT_TRUE(capture.sink().contains("Toggled use_proxy: false -> true"));
  auto entry = run(read_sync_progress("s"));
  EXPECT_EQ(entry->status, SyncStatus::completed);
  // The toggle line of the first run must go, as the next part checks that no such line is logged.
  capture.sink().clear();

  // A connection failure to build the connector is retried too; the retry's failure to build
  // keeps the first error, and the mode is stored only once a retry connector exists.
  script_->constructed = 0;
  // Both constructions fail, so neither attempt reaches sync_metadata. The log must carry the
  // first text, since it names the mode the source is set to.
  script_->construct_errors = {"MySQL connection timed out", "Failed to connect: proxy refused"};
  ASSERT_TRUE(pool_->execute("UPDATE datasources SET use_proxy = 0"));
  EXPECT_TRUE(start().success);
  wait_idle();
  EXPECT_EQ(script_->constructed.load(), 2);
  EXPECT_EQ(column("SELECT use_proxy FROM datasources"), "0");
  EXPECT_FALSE(capture.sink().contains("Toggled use_proxy")) << "no toggle is told when none was stored";
  EXPECT_EQ(column("SELECT error_message FROM sync_logs ORDER BY start_time DESC LIMIT 1"),
            "创建连接器失败: MySQL connection timed out");

  // A command that got through the proxy while the direct attempt ran has stored the proxy mode:
  // the retry still takes the proxy (the other road from the one that failed) and the mode stays.
  script_->constructed = 0;
  // Back to 0 so that the next run's first attempt gets the scripted error again and also triggers
  // during_first_sync, which needs n == 0.
  script_->synced = 0;
  script_->construct_errors.clear();
  script_->proxies.clear();
  script_->sync_errors = {"Connection refused (os error 111)"};
  // Changes the stored mode from 0 to 1 in the middle of the direct attempt. A retry that just
  // inverted the stored value would go direct again, which the check on the second proxy would
  // catch.
  script_->during_first_sync = [this] { (void)pool_->execute("UPDATE datasources SET use_proxy = 1"); };
  EXPECT_TRUE(start().success);
  wait_idle();
  {
    std::lock_guard lock(script_->mutex);
    ASSERT_EQ(script_->proxies.size(), 2u);
    EXPECT_FALSE(script_->proxies[0]);
    EXPECT_EQ(script_->proxies[1], "127.0.0.1:1");
  }
  EXPECT_EQ(column("SELECT use_proxy FROM datasources"), "1");
  EXPECT_EQ(run(read_sync_progress("s"))->status, SyncStatus::completed);
}

// Deletes three sources whose runs are paused. Each run holds one of the three permits, so a
// deletion that left its run waiting would take that permit away for good.
TEST_F(SynchronizerTest, DeletingPausedSourcesEndsTheirRunsAndGivesThePermitsBack) {
  script_->hold = true;
  for (const char* id : {"a", "b", "c", "d"}) source(id, "fake");
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(start(id).success);
    // Past its writes, at its control checks: from here only a resume or a cancel moves it.
    for (int i = 0; i < 1000 && run(read_sync_progress(id))->total_tables != 5; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(run(pause_sync_progress(id)));
    ASSERT_TRUE(run(registry::delete_data_source(ctx_, id))) << "a paused sync does not block the deletion";
  }
  for (int i = 0; i < 1000 && sync_worker_semaphore().available() != 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sync_worker_semaphore().available(), 3u);
  EXPECT_TRUE(run(list_all_sync_progress()).empty()) << "the runs ended cancelled and their entries went";
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_logs WHERE status = 'in_progress'"), 0);
  // Starts only if a permit came back, because a manual start is refused when all three are out.
  auto fourth = start("d");
  EXPECT_TRUE(fourth.success) << fourth.message;
  EXPECT_TRUE(run(cancel_sync_progress("d")));
}

TEST_F(SynchronizerTest, APassQueuesTheSourcesDueInItsMinuteOnly) {
  // The due time is matched as text: '3:00' and '03:00:00' name the same minute as '03:00' but
  // must not be queued. 'off' has the right text with automatic sync turned off, and 'held' is due
  // but already has a run.
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO datasources (id, name, type, host, port, auto_sync_enabled, full_sync_time) VALUES "
      "('due', 'due', 'fake', 'h', 1, 1, '03:00'), ('short', 'short', 'fake', 'h', 1, 1, '3:00'), "
      "('secs', 'secs', 'fake', 'h', 1, 1, '03:00:00'), ('off', 'off', 'fake', 'h', 1, 0, '03:00'), "
      "('held', 'held', 'fake', 'h', 1, 1, '03:00')"));
  run(start_sync_progress("held", "held", "fake"));
  ASSERT_TRUE(run(pause_sync_progress("held")));
  vn::log::ScopedCapture capture;
  ASSERT_TRUE(run(check_due_syncs(services_, "03:00")));
  EXPECT_TRUE(capture.sink().contains("[Scheduler] Full sync queued: due (fake)"));
  EXPECT_TRUE(capture.sink().contains("[Scheduler] Sync skipped, held already syncing or queued"));
  for (const char* id : {"short", "secs", "off"}) EXPECT_FALSE(run(read_sync_progress(id))) << id;
  EXPECT_EQ(run(read_sync_progress("held"))->status, SyncStatus::paused) << "the paused run is left alone";
  // The queue row is the last thing a worker removes, so once the table is empty the entry and the
  // source's row can be read without a further wait.
  for (int i = 0; i < 1000 && count("SELECT COUNT(*) FROM sync_queue") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0) << "the worker ran the sync and removed its row";
  EXPECT_EQ(run(read_sync_progress("due"))->status, SyncStatus::completed);
  EXPECT_EQ(column("SELECT last_full_sync_time IS NOT NULL FROM datasources WHERE id = 'due'"), "1");
  run(remove_sync_progress("held"));

  // Without the pool the pass ends with the pool's own text and queues nothing.
  std::optional<database::Pool> held = run(state_.exchange(std::nullopt));
  auto failed = run(check_due_syncs(services_, "03:00"));
  // The pool goes back before the assertion, because a failed ASSERT leaves the test at once and
  // the tear-down would then run without it.
  run(state_.exchange(std::move(held)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Database pool not available");
}

// Takes the pool away while a queued sync waits for a permit, so that its worker finds none when
// its turn comes.
TEST_F(SynchronizerTest, AWorkerWithoutThePoolEndsItsQueuedSync) {
  std::vector<runtime::Semaphore::Permit> taken;
  // With all three permits taken here the worker cannot start early, which makes the order
  // certain: queue the sync, remove the pool, then free the permits.
  for (int i = 0; i < 3; ++i) taken.push_back(*sync_worker_semaphore().try_acquire());
  // Must come before the pool is removed, as queueing stores a row in sync_queue.
  ASSERT_TRUE(run(queue_full_sync(services_, "s", "s", "fake")));
  std::optional<database::Pool> held = run(state_.exchange(std::nullopt));
  vn::log::ScopedCapture capture;
  taken.clear();
  for (int i = 0; i < 1000 && run(read_sync_progress("s")); ++i) std::this_thread::sleep_for(10ms);
  run(state_.exchange(std::move(held)));
  EXPECT_FALSE(run(read_sync_progress("s"))) << "the queued entry went";
  EXPECT_TRUE(capture.sink().contains("[Scheduler] Failed to get pool for s: Database pool not available"));
  EXPECT_FALSE(capture.sink().contains("deleted while queued")) << "the source was not deleted";
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_logs"), 0) << "no run was started";
  for (int i = 0; i < 1000 && sync_worker_semaphore().available() != 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sync_worker_semaphore().available(), 3u);
}

TEST_F(SynchronizerTest, TheOrphanCleanUpRemovesOnlyRowsOfMissingSources) {
  // The whole batch runs on one connection because foreign_keys is a per-connection setting in
  // SQLite. It is off only while the rows of 'gone' go in and is turned on again before the pool
  // gets the connection back.
  ASSERT_TRUE(pool_->with_connection([](database::Connection& c) {
    // Rows whose source is gone, as a failed deletion clean-up leaves them.
    return c.execute_batch(
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO metadata_objects (id, datasource_id, name, type, path) VALUES "
        "('m1', 's', 'x', 'table', 'x'), ('m2', 'gone', 'y', 'table', 'y');"
        "INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, synced_at) VALUES "
        "('k1', 's', 0, 'a', 'string', 'x'), ('k2', 'gone', 0, 'b', 'string', 'x');"
        "INSERT INTO sync_logs (id, datasource_id, status, start_time) VALUES "
        "('l1', 's', 'success', 'x'), ('l2', 'gone', 'success', 'x');"
        "PRAGMA foreign_keys = ON;");
  }));
  run(cleanup_orphans(services_));
  for (const char* table : {"metadata_objects", "redis_keys", "sync_logs"}) {
    // One row of 's' and one of 'gone' went into each table, so the joined ids read "s" only if
    // the second row alone was removed.
    EXPECT_EQ(column(std::string("SELECT group_concat(datasource_id) FROM ") + table), "s") << table;
  }
  // Without the pool it does nothing, silently.
  std::optional<database::Pool> held = run(state_.exchange(std::nullopt));
  vn::log::ScopedCapture capture;
  run(cleanup_orphans(services_));
  run(state_.exchange(std::move(held)));
  for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.message.find("[OrphanCleanup]"), std::string::npos);
}

// Fills the three permits to see a fourth start refused, then checks a start over a queued entry
// and one whose log row cannot be written.
TEST_F(SynchronizerTest, ThreeRunsAtMostAndAFailedLogInsertEndsTheEntry) {
  // Keeps the first three runs going, so their permits are still out when the fourth start is
  // tried.
  script_->hold = true;
  for (const char* id : {"a", "b", "c", "d"}) source(id, "fake");
  EXPECT_TRUE(start("a").success);
  EXPECT_TRUE(start("b").success);
  EXPECT_TRUE(start("c").success);
  auto refused = start("d");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "已达到最大并行同步数(3)");
  EXPECT_FALSE(run(read_sync_progress("d"))) << "a refusal leaves no trace";
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(run(cancel_sync_progress(id)));
  for (int i = 0; i < 500 && sync_worker_semaphore().available() != 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sync_worker_semaphore().available(), 3u);
  script_->hold = false;

  // A queued entry is taken over by the manual start.
  run(queue_sync_progress("d", "d", "fake"));
  EXPECT_TRUE(start("d").success);
  for (int i = 0; i < 500 && sync_worker_semaphore().available() != 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(read_sync_progress("d"))->status, SyncStatus::completed);

  // Makes the insert of the log row fail, after the start has already made an entry and taken a
  // permit; both must be undone.
  ASSERT_TRUE(pool_->execute("DROP TABLE sync_logs"));
  auto failed = run(start_manual_sync(services_, "s", "s", "fake", false));
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix, as SQLite's own text follows the colon.
  EXPECT_EQ(failed.error().rfind("Failed to create sync log: ", 0), 0u) << failed.error();
  EXPECT_FALSE(run(read_sync_progress("s"))) << "no entry stays in progress";
  EXPECT_EQ(sync_worker_semaphore().available(), 3u);
  EXPECT_NE(last_event().find("\"status\":\"failed\""), std::string::npos);
}

// The first sync of a new source is never refused for want of a permit: it waits in line, as a
// queued full sync, until one is free; a cancel takes it out of the line at once.
TEST_F(SynchronizerTest, AFirstSyncWithoutAFreePermitWaitsInLineAndACancelEndsTheWait) {
  for (const char* id : {"a", "b"}) source(id, "fake");
  auto first = take(run(start_first_sync(services_, "s", "s", "fake", true)));
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.message, "同步已开始") << "with a permit free it starts at once";
  wait_idle();

  std::vector<runtime::Semaphore::Permit> taken;
  // Holds every permit in the test, so the workers of "a" and "b" have to wait until taken is
  // cleared.
  for (int i = 0; i < 3; ++i) taken.push_back(*sync_worker_semaphore().try_acquire());
  for (const char* id : {"a", "b"}) {
    auto queued = take(run(start_first_sync(services_, id, id, "fake", true)));
    EXPECT_TRUE(queued.success) << id;
    EXPECT_EQ(queued.message, kSyncQueuedText) << id;
    EXPECT_EQ(run(read_sync_progress(id))->status, SyncStatus::queued) << id;
  }
  EXPECT_NE(last_event().find("\"status\":\"queued\""), std::string::npos) << last_event();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 2) << "restored after a restart";
  EXPECT_EQ(take(run(start_first_sync(services_, "a", "a", "fake", true))).message, kSyncInProgressText)
      << "queued once";

  // Cancelled while every permit is still taken: its worker leaves the line at once.
  EXPECT_TRUE(run(cancel_sync_progress("b")));
  // Two workers wait at first; the cancel of "b" must bring that to one while no permit has been
  // given back.
  for (int i = 0; i < 500 && sync_worker_semaphore().waiting() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sync_worker_semaphore().waiting(), 1u);
  const std::string queued_ids = "SELECT group_concat(datasource_id) FROM sync_queue";
  // Leaving the line and deleting the queue row are separate steps, so the row needs a wait of its
  // own.
  for (int i = 0; i < 500 && column(queued_ids) != "a"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(column(queued_ids), "a") << "its queue row goes last";
  EXPECT_FALSE(run(read_sync_progress("b")));
  EXPECT_TRUE(run(registry::delete_data_source(ctx_, "b"))) << "nothing of it waits any more";

  // A permit comes back: the one left in line runs, as a full sync; its queue row goes last.
  taken.clear();
  for (int i = 0; i < 500 && count("SELECT COUNT(*) FROM sync_queue") > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(run(read_sync_progress("a"))->status, SyncStatus::completed);
  EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = 'a'"), "success");
  EXPECT_EQ(column("SELECT last_full_sync_time IS NOT NULL FROM datasources WHERE id = 'a'"), "1");
}

TEST(SchedulerMinutes, EveryMinuteSinceTheLastOnceAndTheMinuteSeenAgain) {
  using V = std::vector<LocalMinute>;
  // The range leaves out the last minute checked and includes the current one: from 10 to 13 it
  // gives 11, 12 and 13, and from 10 to 10 nothing.
  EXPECT_EQ(minutes_to_check(10, 10), V{}) << "the start minute is not due";
  EXPECT_EQ(minutes_to_check(10, 11), V{11});
  EXPECT_EQ(minutes_to_check(10, 13), (V{11, 12, 13})) << "a late pass skips no minute";
  // Going from 20 back to 15 gives the current minute alone, so a sync set for it can come due a
  // second time.
  EXPECT_EQ(minutes_to_check(20, 15), V{15}) << "after the clock went back";
  // A gap of 5000 minutes is cut to 24 × 60 = 1440, one day's worth, so a long sleep does not
  // queue a daily sync several times over.
  EXPECT_EQ(minutes_to_check(0, 5000).size(), 24u * 60u);
  EXPECT_EQ(minute_text(3 * 60), "03:00");
  // The day part drops out: 3 × 1440 + 1439 = 5759 leaves 1439 within its day, which is 23:59.
  EXPECT_EQ(minute_text(24 * 60 * 3 + 23 * 60 + 59), "23:59");
}

// Sets up by hand what a stopped program can leave behind: a row marked running, one still queued,
// open logs for both sources and two batches side by side. The restore has to tidy these before
// new runs add logs and rows.
TEST_F(SynchronizerTest, RestoreClosesCutOffRunsAndStaleBatchesBeforeRequeueing) {
  source("q", "fake");
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO sync_queue (id, datasource_id, queued_at, status) VALUES ('1', 's', 'x', 'running'), "
      "('2', 'q', 'x', 'queued')"));
  ASSERT_TRUE(
      pool_->execute("INSERT INTO sync_logs (id, datasource_id, status, start_time) VALUES "
                     "('l1', 's', 'in_progress', 'x'), ('l2', 'q', 'in_progress', 'x')"));
  // A run killed during its swap: the current batch 'b1' and the new one 'b2' side by side.
  ASSERT_TRUE(pool_->execute("UPDATE datasources SET sync_batch_id = 'b1' WHERE id = 's'"));
  ASSERT_TRUE(
      pool_->execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
                     "VALUES ('o1', 's', 'x', 'table', 'x', 'b1'), ('o2', 's', 'y', 'table', 'y', 'b2')"));
  ASSERT_TRUE(run(restore_sync_queue(services_)));
  // Only the row of 'b1' stays, since that is the batch the source names as current; 'b2' was
  // never switched to.
  EXPECT_EQ(column("SELECT group_concat(id) FROM metadata_objects WHERE datasource_id = 's'"), "o1");
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM sync_logs WHERE status = 'failed' AND error_message = '应用重启，同步中断'"),
      2)
      << "also the manual run's open log";
  wait_idle();
  // wait_idle does not see the queue, so an idle "s" does not yet mean that the sync of "q" is
  // over.
  for (int i = 0; i < 500 && count("SELECT COUNT(*) FROM sync_queue") > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  auto entry = run(read_sync_progress("q"));
  ASSERT_TRUE(entry) << "the restored worker ran the queued sync";
  EXPECT_EQ(entry->status, SyncStatus::completed);
  EXPECT_EQ(column("SELECT last_full_sync_time IS NOT NULL FROM datasources WHERE id = 'q'"), "1");
}

TEST_F(SynchronizerTest, AQueuedSyncStartsOnceAndAFailedQueueInsertEndsIt) {
  // Keeps the run in progress once it starts, so that the state can be read and a second start be
  // tried against it.
  script_->hold = true;
  // Two permits taken elsewhere: the worker takes the third and starts the run itself.
  auto a = sync_worker_semaphore().try_acquire();
  auto b = sync_worker_semaphore().try_acquire();
  ASSERT_TRUE(run(queue_full_sync(services_, "s", "s", "fake")));
  // The worker got the third permit and started the run already, or waits for one.
  const SyncStatus first = run(read_sync_progress("s"))->status;
  EXPECT_TRUE(first == SyncStatus::queued || first == SyncStatus::in_progress);
  // Waits at most 200 × 5 ms = 1 s for the worker to move the entry from queued to in progress.
  for (int i = 0; i < 200 && run(read_sync_progress("s"))->status == SyncStatus::queued; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(run(read_sync_progress("s"))->status, SyncStatus::in_progress);
  EXPECT_EQ(start().message, "同步正在进行中") << "the queued run was started once, by its worker";
  a.reset();
  b.reset();
  EXPECT_TRUE(run(cancel_sync_progress("s")));
  wait_idle();
  // A single log row shows that neither the refused manual start nor the freed permits began a
  // second run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_logs"), 1);

  // A failing queue insert ends the queued entry failed instead of leaving it queued.
  ASSERT_TRUE(pool_->execute("DROP TABLE sync_queue"));
  auto failed = run(queue_full_sync(services_, "s", "s", "fake"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to insert sync_queue: ", 0), 0u);
  // The entry must go, because one left queued with no worker behind it would block later starts
  // of this source.
  EXPECT_FALSE(run(read_sync_progress("s")));
  EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = 's'"), "failed");
}

// A long list is probed a few sources at a time, every one of them, in the rows' order.
TEST_F(SynchronizerTest, HealthPassRunsABoundedNumberOfProbesAtATime) {
  for (int i = 0; i < 40; ++i) source("c" + std::to_string(i), "counted");
  // The last argument is the bound on probes at a time. Each counted probe takes about 5 ms, long
  // enough for them to overlap if the bound did not hold.
  ASSERT_TRUE(run(run_health_pass(services_, 5s, 4)));
  EXPECT_LE(script_->most_probes_in_flight.load(), 4);
  EXPECT_GE(script_->most_probes_in_flight.load(), 1);
  EXPECT_EQ(script_->probes_in_flight.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources WHERE status = 'error' AND type = 'counted'"), 40);
  // Covers "s" as well, so all 41 sources must have been given a check time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources WHERE last_health_check_time IS NULL"), 0);
  EXPECT_EQ(column("SELECT status FROM datasources WHERE id = 's'"), "connected");
}

TEST_F(SynchronizerTest, HealthPassProbesEverySourceAtOnceAndGivesSilentOnesUp) {
  source("quiet1", "silent");
  source("quiet2", "silent");
  source("odd", "no-such-kind");
  const auto started = std::chrono::steady_clock::now();
  // The 300 ms limit is what ends the silent probes, which would sleep for an hour.
  ASSERT_TRUE(run(run_health_pass(services_, 300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the silent probes ran side by side";
  // The inner query sorts by id first so that the joined text has a fixed order. A kind without a
  // connector and a probe that gave no answer both end as "error".
  EXPECT_EQ(column("SELECT group_concat(id || '=' || status, ' ') FROM (SELECT id, status FROM datasources "
                   "ORDER BY id)"),
            "odd=error quiet1=error quiet2=error s=connected");
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources WHERE last_health_check_time IS NULL"), 0);
  const std::string event = last_event();
  EXPECT_EQ(event.rfind("datasource-health [", 0), 0u) << event;
  EXPECT_NE(event.find("{\"id\":\"s\",\"status\":\"connected\",\"checked_at\":"), std::string::npos) << event;
}

// A pass dates its results from when its probes have ended, and a status stored while a probe
// ran (a user's test) is newer than that probe's verdict: it stays, and the event carries it.
TEST_F(SynchronizerTest, HealthPassTakesItsTimeAtTheEndAndKeepsANewerStatus) {
  source("u", "tested-meanwhile");
  source("quiet", "silent");
  // The source "u" gets its new status as soon as its probe starts, while "quiet" keeps the pass
  // going until the limit. That gap separates the two times compared below.
  ASSERT_TRUE(run(run_health_pass(services_, 300ms)));
  const std::string user_time = column("SELECT last_health_check_time FROM datasources WHERE id = 'u'");
  const std::string pass_time = column("SELECT last_health_check_time FROM datasources WHERE id = 'quiet'");
  // Comparing the strings compares the times, as both are taken to be UTC times in the same RFC
  // 3339 form.
  EXPECT_GT(pass_time, user_time) << "taken after the silent probe gave up, not before any probe";
  EXPECT_EQ(column("SELECT group_concat(id || '=' || status, ' ') FROM (SELECT id, status FROM datasources "
                   "ORDER BY id)"),
            "quiet=error s=connected u=connected");
  const std::string event = last_event();
  // The event joins the newer stored status with the pass's own time: the probe of "u" was
  // refused, yet it is reported as connected.
  EXPECT_NE(event.find("{\"id\":\"u\",\"status\":\"connected\",\"checked_at\":\"" + pass_time + "\"}"),
            std::string::npos)
      << event;
  // The next pass's probe begins after that test: its verdict is stored.
  ASSERT_TRUE(pool_->execute("UPDATE datasources SET type = 'counted' WHERE id = 'u'"));
  ASSERT_TRUE(run(run_health_pass(services_, 300ms)));
  // Nothing stored a status during this second probe, so its failure replaces "connected".
  EXPECT_EQ(column("SELECT status FROM datasources WHERE id = 'u'"), "error");
}

}  // namespace
}  // namespace vn::sync::testing
