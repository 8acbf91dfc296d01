#pragma once

// One metadata sync of one data source, from its connector to its bookkeeping (execute_sync),
// and its manual start (start_manual_sync). A run writes its rows beside the source's old
// ones under a new batch id; on success it makes that batch the source's current one
// (`datasources.sync_batch_id`, switched in one statement) and only then deletes the others,
// so a reader that follows the marker never sees a mix. On failure or cancel it deletes its
// own batch. At most three runs go on at once (sync_worker_semaphore).

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/pool.h"
#include "records/results.h"
#include "registry/context.h"
#include "runtime/semaphore.h"

namespace vn::sync {

inline constexpr const char* kSynchronizerLogTarget = "varnitude_lib::sync::synchronizer";
inline constexpr const char* kSyncInProgressText = "同步正在进行中";
inline constexpr const char* kNoWorkerPermitText = "已达到最大并行同步数(3)";

// What a run reaches of the application: the local database and the connector table (through
// the registry context) and the event broadcast (none: no events).
struct SyncServices {
  registry::Context ctx;
  std::function<void(std::string_view event, std::string payload_json)> emit;
};

// The three worker permits that scheduled and manual runs share (waiters in arrival order).
const runtime::Semaphore& sync_worker_semaphore();

// The run: the caller registered it (an in-progress entry), inserted its 'in_progress'
// sync_logs row `log_id`, made `batch_id` and holds `permit`, which goes back when the run
// ends. `full_sync`: a success also resets the retry counter and sets the last full sync time.
// Never fails: every outcome goes to the cache, the registry, the log and `sync-progress`.
asio::awaitable<void> execute_sync(SyncServices services, std::string id, std::string name, std::string kind,
                                   std::string log_id, std::string batch_id,
                                   runtime::Semaphore::Permit permit, bool full_sync);

// Starts a run in the background and answers at once: started ("同步已开始"), or refused
// ("同步正在进行中" while the source's sync runs or is paused; "已达到最大并行同步数(3)" with
// no worker permit free). Fails only with "Failed to create sync log: {}".
asio::awaitable<Result<records::SyncMetadataResult>> start_manual_sync(SyncServices services, std::string id,
                                                                       std::string name, std::string kind,
                                                                       bool full_sync);

// Deletes the metadata_objects rows of one batch of one source; logs failures. Cached Redis keys
// are left alone: their writers upsert each key in place and drop the stale ones of a database
// only once it has been read to its end, so every row that stays is a key that existed.
asio::awaitable<void> cleanup_partial_batch(database::Pool pool, std::string id, std::string batch_id);

}  // namespace vn::sync
