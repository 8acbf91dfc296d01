/*
 * Writes a sync's rows to the local database, reports its progress and lets it be paused or
 * cancelled. A batch goes from write_metadata_batch to run_write_attempts, which takes the
 * process-wide permit and has attempt_once run the body in one transaction on the database lane.
 * The waits for the permit and between attempts are raced against the run's cancel. Progress and
 * control state are read from the registry by the run's datasource id.
 */
#include "sync/run_services.h"

#include <memory>

#include "records/sync_events.h"
#include "registry/context.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "text/time.h"

namespace vn::sync {

namespace {

constexpr int kWriteAttempts = 5;
constexpr auto kPauseStep = std::chrono::milliseconds(100);

// The nine placeholders follow the order of `values` in write_metadata_batch, where the timestamp
// is bound twice.
constexpr const char* kInsertMetadata =
    "INSERT INTO metadata_objects (id, datasource_id, name, type, path, parent_id, sync_batch_id, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// What one attempt on the database lane answers: its failure text, and whether the failure
// came before the transaction began (the permit then goes back before the pause).
struct AttemptOutcome {
  Result<void> result;
  bool before_begin = false;
};

asio::awaitable<AttemptOutcome> attempt_once(std::optional<database::Pool> pool,
                                             std::shared_ptr<const WriteAttempt> body) {
  if (!pool) co_return AttemptOutcome{err("Failed to begin transaction: Database pool not available"), true};
  Result<database::PooledConnection> conn = co_await pool->acquire();
  if (!conn) co_return AttemptOutcome{err("Failed to begin transaction: " + conn.error()), true};
  // The connection moves into the call and outlives `tx`, which is local to it: a return before
  // the commit ends the transaction while its connection is still held.
  auto call = [c = std::move(*conn), body]() mutable -> AttemptOutcome {
    Result<database::Transaction> tx = c->transaction();
    if (!tx) return {err("Failed to begin transaction: " + tx.error()), true};
    const std::string timestamp = text::rfc3339_utc_now();
    if (Result<void> written = (*body)(*c, timestamp); !written) return {std::move(written), false};
    if (Result<void> committed = tx->commit(); !committed) {
      return {err("Failed to commit transaction: " + committed.error()), false};
    }
    return {Result<void>{}, false};
  };
  co_return co_await runtime::run_blocking_database(std::move(call));
}

}  // namespace

std::string new_object_id() {
  return registry::new_uuid();
}

const runtime::Semaphore& sync_write_semaphore() {
  // Allocated once and not freed, so a permit given back while the process exits still finds its
  // semaphore.
  static const runtime::Semaphore* semaphore = new runtime::Semaphore(1);
  return *semaphore;
}

namespace {
asio::awaitable<void> wait_cancel(WakeSignal signal, std::string id) {
  // The flag is read before the wait because the signal's wake-up may already have gone to another
  // waiter.
  if (auto control = co_await read_sync_control(std::move(id)); control && control->cancelled) co_return;
  co_await signal.wait();
}
}  // namespace

// This is not a coroutine itself: an asio awaitable starts when it is awaited, so a coroutine body
// would read `run` later than the call.
asio::awaitable<void> wait_for_sync_cancel(const connect::SyncRun& run) {
  // Its own copies, taken now: the wait may outlive the caller's statement.
  return wait_cancel(run.cancel_signal, run.datasource_id);
}

asio::awaitable<Result<void>> run_write_attempts(const connect::SyncRun& run, WriteAttempt attempt) {
  // One body serves up to five attempts, so it must be able to run again from the start after a
  // failed one.
  auto body = std::make_shared<const WriteAttempt>(std::move(attempt));
  std::string last_error;
  for (int n = 1; n <= kWriteAttempts; ++n) {
    // The permit lives for one turn of the loop, so a retry waits in line again behind writers
    // that came meanwhile.
    std::optional<runtime::Semaphore::Permit> permit =
        co_await runtime::race(sync_write_semaphore().acquire(), wait_for_sync_cancel(run));
    if (!permit) co_return err(kSyncCancelled);
    AttemptOutcome outcome = co_await attempt_once(run.pool, body);
    if (outcome.result) co_return Result<void>{};
    last_error = outcome.result.error();
    if (outcome.before_begin) permit->release();
    if (n == kWriteAttempts) break;
    const bool paused = co_await runtime::race(runtime::sleep_for(kPauseStep * n), wait_for_sync_cancel(run));
    if (!paused) co_return err(kSyncCancelled);
  }
  co_return err(std::move(last_error));
}

asio::awaitable<Result<void>> write_metadata_batch(const connect::SyncRun& run,
                                                   const std::vector<MetadataObject>& objects) {
  if (objects.empty()) co_return Result<void>{};
  // The attempt runs on the database lane: it holds its own copies.
  auto rows = std::make_shared<const std::vector<MetadataObject>>(objects);
  // The object ids were made before the first attempt and stay the same in a retry, while the
  // timestamp is new.
  WriteAttempt insert = [rows, id = run.datasource_id, batch = run.batch_id](
                            database::Connection& c, const std::string& timestamp) -> Result<void> {
    Result<database::Statement> stmt = c.prepare(kInsertMetadata);
    if (!stmt) return err("Failed to insert metadata object: " + stmt.error());
    for (const MetadataObject& o : *rows) {
      const database::Param values[] = {o.id,        id,    o.name,    o.type,   o.path,
                                        o.parent_id, batch, timestamp, timestamp};
      Result<void> bound = stmt->bind_all(values);
      Result<std::int64_t> ran = bound ? stmt->run() : Result<std::int64_t>(Err{bound.error()});
      if (!ran) return err("Failed to insert metadata object: " + ran.error());
      // SQLite takes no new bindings on a statement that has been stepped until it is reset.
      if (Result<void> reset = stmt->reset(); !reset)
        return err("Failed to insert metadata object: " + reset.error());
    }
    return {};
  };
  co_return co_await run_write_attempts(run, std::move(insert));
}

namespace {

asio::awaitable<void> send_progress(const connect::SyncRun& run) {
  std::optional<SyncProgress> entry = co_await read_sync_progress(run.datasource_id);
  if (!entry || !run.emit) co_return;
  try {
    run.emit("sync-progress", records::sync_progress_json(*entry));
  } catch (...) {
    // A failed send leaves the sync running.
  }
}

}  // namespace

asio::awaitable<void> emit_sync_progress_throttled(const connect::SyncRun& run) {
  connect::SyncEmitClock& clock = *run.last_emit;
  {
    // Test and stamp share one lock, so two callers at the same moment send once. After an emit at
    // 0 ms, a call at 300 ms is dropped without moving the clock and one at 520 ms sends. The lock
    // ends before the co_await, as a resumed coroutine may be on another thread.
    std::lock_guard lock(clock.mutex);
    const auto now = clock.now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - clock.last).count() < 500) co_return;
    clock.last = now;
  }
  co_await send_progress(run);
}

asio::awaitable<void> emit_sync_progress_now(const connect::SyncRun& run) {
  connect::SyncEmitClock& clock = *run.last_emit;
  {
    std::lock_guard lock(clock.mutex);
    clock.last = clock.now();
  }
  co_await send_progress(run);
}

asio::awaitable<bool> check_sync_control(const connect::SyncRun& run) {
  std::string id = run.datasource_id;
  for (;;) {
    std::optional<SyncControl> control = co_await read_sync_control(id);
    // Cancelled is tested before paused, so cancelling a paused sync ends it. After a wake-up the
    // flags decide, not which signal came.
    if (!control || control->cancelled) co_return false;
    if (!control->paused) co_return true;
    // Paused: wait for whichever signal comes first (a wake-up stored meanwhile ends it at once).
    WakeSignal resume = control->resume_signal;
    WakeSignal cancel = control->cancel_signal;
    (void)co_await runtime::race(resume.wait(), cancel.wait());
  }
}

}  // namespace vn::sync
