/*
 * Starts full syncs at their set minute of the day and carries waiting ones over a restart. A loop
 * that wakes each minute finds the due sources and gives each a queued registry entry, a
 * sync_queue row and a worker; the worker waits for a permit, checks that its entry still stands
 * and runs the sync. The registry entry decides who may run, while the table row is what a later
 * start reads back. The restore must end before any sync starts, because it treats running rows
 * and open logs as left from the last exit.
 */
#include "sync/scheduler.h"

#include <asio/this_coro.hpp>

#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "database/database.h"
#include "log/log.h"
#include "progress/progress.h"
#include "records/sync_events.h"
#include "registry/chunk_delete.h"
#include "registry/context.h"
#include "runtime/race.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "sync/health.h"
#include "text/time.h"

namespace vn::sync {

namespace {

constexpr const char* kTarget = kSchedulerLogTarget;
// One day of minutes, so a catch-up meets a given time of day at most once.
constexpr LocalMinute kMaxCatchUp = 24 * 60;

// Shifts the Unix time by the local UTC offset, so plain division gives local minutes: 00:30 UTC
// at an offset of 3600 s reads as 01:30. A daylight saving change therefore shows as a jump of
// this clock, which minutes_to_check has to handle.
std::chrono::seconds system_local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return std::chrono::seconds(static_cast<std::int64_t>(t) + local.tm_gmtoff);
}

// The answer has the callable's own result type, so the callable must return a Result that can
// also hold the error for a null database. `s` is held by reference, so the caller has to keep it
// alive until the await ends.
template <class F>
auto on_db(const SyncServices& s, F fn) -> asio::awaitable<std::invoke_result_t<F&, database::Connection&>> {
  using R = std::invoke_result_t<F&, database::Connection&>;
  if (s.ctx.database == nullptr) co_return R(err(database::kDatabaseNotInitialized));
  co_return co_await s.ctx.database->with_connection(std::move(fn));
}

// Matches by source and not by queue id, so it removes whatever row the source has. A failure is
// ignored: the next restore deletes a row left as running and starts one left as queued.
asio::awaitable<void> delete_queue_entry(const SyncServices& s, std::string id) {
  auto del = [id](database::Connection& c) {
    return c.execute("DELETE FROM sync_queue WHERE datasource_id = ?", {id});
  };
  (void)co_await on_db(s, std::move(del));
}

asio::awaitable<void> emit_entry(const SyncServices& s, std::string id) {
  auto entry = co_await read_sync_progress(std::move(id));
  if (entry && s.emit) s.emit("sync-progress", records::sync_progress_json(*entry));
}

// A queued sync that cannot go on: failed, announced and removed, the source marked failed.
asio::awaitable<void> end_queued_failed(const SyncServices& s, std::string id, std::string error) {
  // The entry is marked failed first and removed last, because emit_entry sends what the registry
  // holds at that moment and would send nothing once the entry is gone.
  co_await fail_sync_progress(id, error);
  const std::string now = text::rfc3339_utc_now();
  auto mark = [id, now](database::Connection& c) {
    return c.execute("UPDATE datasources SET last_sync_time = ?, last_sync_status = 'failed' WHERE id = ?",
                     {now, id});
  };
  (void)co_await on_db(s, std::move(mark));
  co_await emit_entry(s, id);
  co_await remove_sync_progress(id);
}

asio::awaitable<void> scheduler_loop(SyncServices s, SchedulerOptions options,
                                     std::shared_ptr<std::atomic<bool>> running) {
  log::info(kTarget, "[Scheduler] Started, check interval: {}s", 60);
  const std::chrono::seconds start = options.local_now();
  // Taken before the first delay, so minutes that pass during it are still checked: a start at
  // 10:00:50 with a delay of 30 s checks 10:01 in its first pass. The starting minute itself is
  // not checked.
  LocalMinute last = start.count() / 60;
  co_await runtime::sleep_for(options.first_delay);
  for (;;) {
    // Wake on the next wall-clock minute (the first pass waits its delay only).
    if (!running->load()) {
      log::info(kTarget, "[Scheduler] Stopped");
      co_return;
    }
    const LocalMinute now = options.local_now().count() / 60;
    for (LocalMinute minute : minutes_to_check(last, now)) {
      if (auto checked = co_await check_due_syncs(s, minute_text(minute)); !checked) {
        log::error(kTarget, "[Scheduler] Check error: {}", checked.error());
      }
    }
    // Uses the time read before the checks, so minutes that went by while they ran fall to the
    // next pass.
    last = now;
    co_await cleanup_orphans(s);
    // The clock is read again because the checks and the cleanup took time. At 20 s into the
    // minute the sleep is 40 s, and exactly on the minute it is 60 s.
    const auto into_minute = options.local_now().count() % 60;
    co_await runtime::sleep_for(std::chrono::seconds(60 - into_minute));
  }
}

}  // namespace

// Gives the minutes after `last` up to and including `now`, oldest first: 600 and 603 give 601,
// 602 and 603, and equal values give none. A clock that went back gives just the new minute. A
// longer gap keeps its latest 1440 minutes, so 0 and 2000 give 561 to 2000.
std::vector<LocalMinute> minutes_to_check(LocalMinute last, LocalMinute now) {
  std::vector<LocalMinute> out;
  if (now < last) {
    out.push_back(now);
    return out;
  }
  for (LocalMinute m = std::max(last + 1, now - kMaxCatchUp + 1); m <= now; ++m) out.push_back(m);
  return out;
}

std::string minute_text(LocalMinute minute) {
  LocalMinute of_day = minute % (24 * 60);
  // The remainder keeps the sign of a negative minute: -1 becomes 1439, which is 23:59. Minute
  // 1530 leaves 90, which is 01:30. The text must have the form of full_sync_time, which is
  // compared for equality.
  if (of_day < 0) of_day += 24 * 60;
  return fmt::format("{:02}:{:02}", of_day / 60, of_day % 60);
}

SyncScheduler::SyncScheduler(SyncServices services, SchedulerOptions options)
    : services_(std::move(services)), options_(std::move(options)) {
  if (!options_.local_now) options_.local_now = system_local_now;
}

void SyncScheduler::start_scheduler(const asio::any_io_executor& executor) {
  // The exchange tests and sets in one step, so two callers at once start one loop. The loop gets
  // copies of the services and options and a share of the flag, so it does not depend on this
  // object staying alive.
  if (running_->exchange(true)) {
    log::info(kTarget, "[Scheduler] Already running");
    return;
  }
  runtime::spawn(executor, scheduler_loop(services_, options_, running_));
}

asio::awaitable<Result<void>> check_due_syncs(SyncServices s, std::string minute) {
  if (s.ctx.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  // The pool is asked for just to answer its own error text before the query runs.
  if (auto pool = co_await database::get_db_pool(*s.ctx.database); !pool) co_return Err{pool.error()};
  auto query = [minute](database::Connection& c) {
    return c.fetch_all(
        "SELECT id, name, type FROM datasources WHERE auto_sync_enabled = 1 AND full_sync_time = ?",
        {minute});
  };
  auto rows = co_await on_db(s, std::move(query));
  if (!rows) co_return err("Failed to query sync pending: " + rows.error());
  for (const database::Row& row : *rows) {
    auto id = row.text("id");
    auto name = row.text("name");
    auto kind = row.text("type");
    // One unreadable row is logged and passed over, so the other due sources still get their turn.
    if (!id || !name || !kind) {
      log::error(kTarget, "[Scheduler] Check error: Failed to query sync pending: {}",
                 !id     ? id.error()
                 : !name ? name.error()
                         : kind.error());
      continue;
    }
    auto entry = co_await read_sync_progress(*id);
    // These three states mean that a run or a worker already has the source; an entry in another
    // state does not hold it back.
    if (entry && (entry->status == SyncStatus::in_progress || entry->status == SyncStatus::queued ||
                  entry->status == SyncStatus::paused)) {
      log::info(kTarget, "[Scheduler] Sync skipped, {} already syncing or queued", *name);
      continue;
    }
    log::info(kTarget, "[Scheduler] Full sync queued: {} ({})", *name, *kind);
    // Returns once the worker is spawned, so a long sync does not delay the next source. A failure
    // here is logged and the pass still succeeds.
    if (auto queued = co_await queue_full_sync(s, *id, *name, *kind); !queued) {
      log::error(kTarget, "[Scheduler] Check error: {}", queued.error());
    }
  }
  co_return Result<void>{};
}

namespace {

// The queue row and the worker of an entry just queued.
asio::awaitable<Result<void>> enqueue_worker(SyncServices s, std::string id, std::string name,
                                             std::string kind) {
  const std::string queue_id = registry::new_uuid();
  const std::string now = text::rfc3339_utc_now();
  // A row that breaks a uniqueness rule is skipped without an error, and the number of inserted
  // rows is not looked at, so a worker is spawned in that case too.
  auto insert = [queue_id, id, now](database::Connection& c) {
    return c.execute(
        "INSERT OR IGNORE INTO sync_queue (id, datasource_id, queued_at, status) VALUES (?, ?, ?, 'queued')",
        {queue_id, id, now});
  };
  auto inserted = co_await on_db(s, std::move(insert));
  if (!inserted) {
    const std::string error = "Failed to insert sync_queue: " + inserted.error();
    // A queued entry without a worker would be skipped by every later pass.
    co_await end_queued_failed(s, id, error);
    co_return err(error);
  }
  auto executor = co_await asio::this_coro::executor;
  // The row is written before the worker starts, because the worker updates and deletes it and
  // could otherwise run ahead of the insert.
  runtime::spawn(executor, sync_worker(s, id, name, kind));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> queue_full_sync(SyncServices s, std::string id, std::string name,
                                              std::string kind) {
  // The registry entry must come before the worker, which ends at once when it finds no queued
  // entry. No test for a running sync is made here; check_due_syncs makes it before the call.
  co_await queue_sync_progress(id, name, kind);
  co_return co_await enqueue_worker(std::move(s), std::move(id), std::move(name), std::move(kind));
}

// Tries to start at once and falls back to the queue just when the refusal is the text for a
// missing worker permit; other answers go back unchanged. A success with kSyncQueuedText means
// that the sync waits in line, not that it has run.
asio::awaitable<Result<records::SyncMetadataResult>> start_first_sync(SyncServices s, std::string id,
                                                                      std::string name, std::string kind,
                                                                      bool full_sync) {
  auto started = co_await start_manual_sync(s, id, name, kind, full_sync);
  if (!started || started->success || started->message != std::string_view(kNoWorkerPermitText))
    co_return started;
  // Queued in one step with the test: a sync of the source queued or started meanwhile stays.
  if (!co_await try_queue_sync_progress(id, name, kind)) {
    records::SyncMetadataResult busy;
    busy.message = kSyncInProgressText;
    co_return busy;
  }
  log::info(kTarget, "[Scheduler] No worker permit free, first sync queued: {} ({})", name, kind);
  if (auto queued = co_await enqueue_worker(s, id, name, kind); !queued)
    co_return Err{std::move(queued).error()};
  co_await emit_entry(s, id);
  records::SyncMetadataResult reply;
  reply.success = true;
  reply.message = kSyncQueuedText;
  co_return reply;
}

// Takes one queued entry through its life: wait for a permit, check the entry, the pool and the
// source row, take the entry over, log the start, run, delete the queue row. The permit is a
// local, so an early return gives it back.
asio::awaitable<void> sync_worker(SyncServices s, std::string id, std::string name, std::string kind) {
  // The wait in line races the entry's cancel signal: a queued sync that is cancelled (or whose
  // source is deleted) leaves the line at once instead of when some run ends. A permit that came
  // at the same moment goes back once the checks below end the worker.
  std::optional<runtime::Semaphore::Permit> permit;
  // Without a signal no permit is asked for, and the empty permit counts as cancelled below.
  if (std::optional<WakeSignal> cancel = co_await get_cancel_signal(id)) {
    WakeSignal signal = *cancel;
    permit = co_await runtime::race(sync_worker_semaphore().acquire(), signal.wait());
  }
  if (permit) log::info(kTarget, "[Scheduler] Permit acquired for {}", name);
  // Take over only the entry this worker queued: a manual start may have taken it meanwhile.
  auto entry = co_await read_sync_progress(id);
  bool cancelled = !permit;
  // The permit may win the race although a cancel was raised too, so the flag is looked at again.
  if (permit && entry && entry->status == SyncStatus::queued) cancelled = co_await is_sync_cancelled(id);
  // An entry still queued is this worker's to clear, together with its row. With the entry gone,
  // the row is left to delete. An entry in another state belongs to another run, so neither is
  // touched.
  if (!entry || entry->status != SyncStatus::queued || cancelled) {
    if (entry && entry->status == SyncStatus::queued) {
      log::info(kTarget, "[Scheduler] Sync cancelled while queued: {}", name);
      co_await remove_sync_progress(id);
      co_await delete_queue_entry(s, id);
    } else if (!entry) {
      log::info(kTarget, "[Scheduler] Sync cancelled while queued: {}", name);
      co_await delete_queue_entry(s, id);
    }
    co_return;
  }
  // Starts as the error for a null database, so both ways of having no pool take the same path.
  Result<database::Pool> pool = err(database::kDatabaseNotInitialized);
  if (s.ctx.database != nullptr) pool = co_await database::get_db_pool(*s.ctx.database);
  if (!pool) {
    log::error(kTarget, "[Scheduler] Failed to get pool for {}: {}", name, pool.error());
    co_await remove_sync_progress(id);
    co_await delete_queue_entry(s, id);
    co_return;
  }
  auto exists = [id](database::Connection& c) {
    return c.fetch_optional("SELECT 1 AS one FROM datasources WHERE id = ?", {id});
  };
  auto found = co_await on_db(s, exists);
  if (!found || !*found) {
    log::info(kTarget, "[Scheduler] Datasource {} deleted while queued, skipping", name);
    co_await remove_sync_progress(id);
    co_return;
  }
  // The database calls above gave other starts time to take the entry, so the change from queued
  // to started is tested again in one step. On false the other run owns entry and row, and both
  // stay.
  if (!co_await try_start_sync_progress(id, name, kind)) co_return;
  const std::string log_id = registry::new_uuid();
  const std::string start_time = text::rfc3339_utc_now();
  const std::string batch_id = registry::new_uuid();
  // The running mark lets the next start recognise a sync that the process did not live to finish.
  // The update's own result is ignored, and a failed log insert is reported without stopping the
  // sync.
  auto mark = [id, log_id, start_time](database::Connection& c) -> Result<void> {
    (void)c.execute("UPDATE sync_queue SET status = 'running' WHERE datasource_id = ?", {id});
    auto logged = c.execute(
        "INSERT INTO sync_logs (id, datasource_id, status, start_time) VALUES (?, ?, 'in_progress', ?)",
        {log_id, id, start_time});
    if (!logged) return Err{logged.error()};
    return {};
  };
  if (auto marked = co_await on_db(s, std::move(mark)); !marked) {
    log::error(kTarget, "[Scheduler] Failed to mark {} as syncing: {}", name, marked.error());
  }
  co_await emit_entry(s, id);
  // The permit moves into the run, and the queue row goes after it has ended, so an exit in
  // between leaves the row marked running for read_and_close.
  co_await execute_sync(s, id, name, kind, log_id, batch_id, std::move(*permit), true);
  co_await delete_queue_entry(s, id);
}

// Deletes rows of sources that no longer exist, table by table; a failure in one table is logged
// and the next is still tried. Free pages are reclaimed last, after the deletes that can free
// them.
asio::awaitable<void> cleanup_orphans(SyncServices s) {
  if (s.ctx.database == nullptr) co_return;
  auto pool = co_await database::get_db_pool(*s.ctx.database);
  if (!pool) co_return;
  // The steady clock keeps the measured time right when the wall clock is set.
  const auto started = std::chrono::steady_clock::now();
  for (const char* table : {"metadata_objects", "redis_keys", "sync_logs"}) {
    std::string t = table;
    std::string condition = "datasource_id NOT IN (SELECT id FROM datasources)";
    std::vector<std::string> none;
    auto r = co_await registry::chunk_delete(*pool, std::move(t), std::move(condition), std::move(none));
    if (!r) log::error(kTarget, "[OrphanCleanup] {}: {}", table, r.error());
  }
  co_await database::reclaim_free_pages(*pool);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  // The scheduler loop calls this on every pass, so quick cleanups stay out of the log.
  if (ms > 100) log::info(kTarget, "[OrphanCleanup] Completed in {}ms", ms);
}

namespace {

// Queue rows whose source is gone.
constexpr const char* kDeleteOrphanQueueRows =
    "DELETE FROM sync_queue WHERE datasource_id NOT IN (SELECT id FROM datasources)";

// The restore's statements up to the waiting syncs, in order, in one call on the database
// thread: the queued rows, or an error text that ends the restore. With no sync waiting, the
// orphan rows go in the same call, as nothing is started between.
struct RestoreRead {
  Result<std::vector<database::Row>> queued = std::vector<database::Row>{};
  bool orphans_removed = false;
};

RestoreRead read_and_close(database::Connection& c) {
  // First the runs the last exit cut off: nothing runs yet, so every open log is one of them.
  auto interrupted = c.fetch_all("SELECT datasource_id FROM sync_queue WHERE status = 'running'");
  // This list serves the warnings below and does not select what is closed; the statements after
  // it go by status.
  if (!interrupted) return {err("Failed to query running tasks: " + interrupted.error())};
  for (const database::Row& row : *interrupted) {
    if (auto id = row.text("datasource_id")) {
      log::warn(kTarget, "[Scheduler] Found interrupted sync for {}, marking as failed", *id);
    }
  }
  const std::string now = text::rfc3339_utc_now();
  (void)c.execute(
      "UPDATE sync_logs SET status = 'failed', end_time = ?, error_message = '应用重启，同步中断' "
      "WHERE status = 'in_progress'",
      {now});
  (void)c.execute("DELETE FROM sync_queue WHERE status = 'running'");
  // Rows of a batch that never became its source's current one.
  const std::string stale =
      "datasource_id IN (SELECT id FROM datasources WHERE sync_batch_id IS NOT NULL) AND (sync_batch_id IS "
      "NULL OR "
      "sync_batch_id != (SELECT d.sync_batch_id FROM datasources d WHERE d.id = "
      "metadata_objects.datasource_id))";
  // For a source whose current batch is B2, rows of B1 and rows without a batch go, and B2 stays.
  // A source that never switched loses nothing. NULL is tested by itself because a comparison with
  // NULL is not true in SQL. A failure is logged and the restore goes on.
  if (auto r = registry::chunk_delete_on(c, "metadata_objects", stale, {}); !r) {
    log::error(kTarget, "[OrphanCleanup] metadata_objects: {}", r.error());
  }
  RestoreRead read;
  // The join leaves out queue rows whose source is gone, so no worker starts for them;
  // kDeleteOrphanQueueRows removes those rows.
  read.queued = c.fetch_all(
      "SELECT d.id, d.name, d.type FROM sync_queue sq JOIN datasources d ON sq.datasource_id = d.id "
      "WHERE sq.status = 'queued'");
  if (!read.queued) {
    read.queued = err("Failed to query queued tasks: " + read.queued.error());
    return read;
  }
  if (read.queued->empty()) {
    (void)c.execute(kDeleteOrphanQueueRows);
    read.orphans_removed = true;
  }
  return read;
}

}  // namespace

asio::awaitable<Result<void>> restore_sync_queue(SyncServices s) {
  if (s.ctx.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  auto pool = co_await database::get_db_pool(*s.ctx.database);
  if (!pool) co_return Err{pool.error()};

  // The extra Result layer keeps two failures apart: the outer one comes from on_db, the inner one
  // from a statement in read_and_close.
  auto read = [](database::Connection& c) -> Result<RestoreRead> { return read_and_close(c); };
  Result<RestoreRead> done = co_await on_db(s, std::move(read));
  if (!done) co_return err("Failed to query running tasks: " + done.error());
  if (!done->queued) co_return Err{done->queued.error()};
  auto executor = co_await asio::this_coro::executor;
  for (const database::Row& row : *done->queued) {
    auto id = row.text("id");
    auto name = row.text("name");
    auto kind = row.text("type");
    if (!id || !name || !kind) continue;
    log::info(kTarget, "[Scheduler] Restoring queued sync: {} ({})", *name, *kind);
    // Entry first, then worker, as in queue_full_sync. The queue row is already there, so
    // enqueue_worker is not needed.
    co_await queue_sync_progress(*id, *name, *kind);
    runtime::spawn(executor, sync_worker(s, *id, *name, *kind));
  }
  // With syncs waiting, read_and_close left the orphan rows in place, so they go now. The result
  // is ignored, and the restore still succeeds.
  if (!done->orphans_removed) {
    auto orphans = [](database::Connection& c) { return c.execute(kDeleteOrphanQueueRows); };
    (void)co_await on_db(s, orphans);
  }
  co_return Result<void>{};
}

// Waits for the restore before it starts the scheduler loop, so no scheduled sync can be mistaken
// for an interrupted one. A failed restore is logged and the scheduler starts anyway.
asio::awaitable<std::shared_ptr<SyncScheduler>> start_auto_sync(SyncServices services,
                                                                SchedulerOptions options) {
  if (auto restored = co_await restore_sync_queue(services); !restored) {
    log::error("varnitude_lib", "Failed to restore sync queue: {}", restored.error());
  }
  auto scheduler = std::make_shared<SyncScheduler>(services, std::move(options));
  auto executor = co_await asio::this_coro::executor;
  scheduler->start_scheduler(executor);
  // The health loop shares the scheduler's flag, so clearing it ends both loops when they next
  // wake.
  runtime::spawn(executor, health_check_loop(services, scheduler->running()));
  log::info("varnitude_lib", "Auto sync scheduler started");
  co_return scheduler;
}

}  // namespace vn::sync
