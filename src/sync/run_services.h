#pragma once

// What a kind's sync_metadata uses of its run (connect::SyncRun): the batch writer under the
// one process-wide write permit, the progress emits, the control check between units of work
// and the cancel wait its listings race against. Every operation takes the run whole and
// only reads it. The exact text "SYNC_CANCELLED" is the one marker of a cancelled sync; a
// sync body passes it on unchanged.
//
//   auto dbs = co_await sync::until_cancelled(run, list_databases());    // "SYNC_CANCELLED" when cancelled
//   if (!co_await sync::check_sync_control(run)) co_return err(sync::kSyncCancelled);
//   VN_TRY(co_await sync::write_metadata_batch(run, batch));
//   co_await sync::emit_sync_progress_throttled(run);
//
// Most kinds do not call these one by one: sync::walk_catalogue (walk.h) is the whole walk.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "connect/connector.h"
#include "database/connection.h"
#include "progress/progress.h"
#include "runtime/race.h"
#include "runtime/semaphore.h"

namespace vn::sync {

inline constexpr const char* kSyncCancelled = "SYNC_CANCELLED";

// One listed object handed to the writer. `id` is a new random UUID (new_object_id); a
// child's `parent_id` is its parent's `id`, and a parent is written before its children.
struct MetadataObject {
  std::string id;
  std::string name;
  std::string type;
  std::string path;
  std::optional<std::string> parent_id;
};

// A random version-4 UUID as 36 lower-case hyphenated characters.
std::string new_object_id();

// The process-wide writer permit (one), shared by every writer of the sync cache: the batch
// writer below and the Redis key writer. Waiters are served in arrival order.
const runtime::Semaphore& sync_write_semaphore();

// One attempt's body, run on the local database lane inside a transaction the caller began:
// it writes its rows with `timestamp` (the attempt's time, taken right after the begin) and
// answers its own failure text ("Failed to insert metadata object: {}").
using WriteAttempt = std::function<Result<void>(database::Connection&, const std::string& timestamp)>;

// Up to five attempts of `attempt`, each under the writer permit and in a new transaction:
//   - the permit's wait is raced against the run's cancel: "SYNC_CANCELLED";
//   - a failed begin ("Failed to begin transaction: {}") gives the permit back before the pause;
//     a failed body or commit ("Failed to commit transaction: {}") keeps it through the rollback
//     and the pause;
//   - pauses of 100, 200, 300 and 400 ms after attempts 1 to 4, raced against the cancel;
//   - after the fifth failure, that attempt's text.
// A cancel raised while a transaction runs does not cut it short. The Redis key writer uses
// this with its own body; write_metadata_batch is this with the metadata insert.
asio::awaitable<Result<void>> run_write_attempts(const connect::SyncRun& run, WriteAttempt attempt);

// Writes `objects` (in order, any number; none is a success with no permit taken) into
// metadata_objects in one transaction, every row stamped with the run's datasource_id and
// batch_id and the attempt's time in created_at and updated_at. Five attempts as above.
asio::awaitable<Result<void>> write_metadata_batch(const connect::SyncRun& run,
                                                   const std::vector<MetadataObject>& objects);

// Completes when the run is cancelled: at once when its control entry is already marked
// cancelled, else when its cancel_signal fires. Owns its share of the signal.
asio::awaitable<void> wait_for_sync_cancel(const connect::SyncRun& run);

// Runs `op` (which must own what it uses) against the run's cancel: its result, or
// "SYNC_CANCELLED" when the cancel comes first.
template <class T>
asio::awaitable<Result<T>> until_cancelled(const connect::SyncRun& run, asio::awaitable<Result<T>> op) {
  auto outcome = co_await runtime::race(std::move(op), wait_for_sync_cancel(run));
  if (!outcome) co_return Result<T>(err(kSyncCancelled));
  co_return std::move(*outcome);
}

// Sends `sync-progress` with the run's registry entry unless less than 500 ms passed since the
// run's last emit (or since it was built). Never fails; no entry, nothing sent.
asio::awaitable<void> emit_sync_progress_throttled(const connect::SyncRun& run);
// The same at once; restarts the 500 ms window.
asio::awaitable<void> emit_sync_progress_now(const connect::SyncRun& run);

// True to go on. False when the run has no control entry or its entry is marked cancelled
// (also when the cancel's wake-up went to another wait). A paused entry waits, holding no lock,
// for a resume or a cancel and then looks again. Callers turn false into "SYNC_CANCELLED".
asio::awaitable<bool> check_sync_control(const connect::SyncRun& run);

}  // namespace vn::sync
